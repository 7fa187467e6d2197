/*
 * Defines the per-thread pull frame, -1 until a PullPosition sets it.
 */
#include "native/base/pull_position.h"

namespace sondrel {

thread_local long long PullPosition::t_frame = -1;

}  // namespace sondrel
