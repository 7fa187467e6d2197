// PortAudio is started once per process, lazily, and never stopped; the
// module's `_isInitialised` records that it was.
#pragma once

#include "binding/core/binding.h"  // failures are Python exceptions

namespace sondrel {

// Starts PortAudio unless `_isInitialised` says it runs; raises
// Exception(failure_message) when the library refuses. False with an exception set.
bool ensure_portaudio(const char* failure_message);

}  // namespace sondrel
