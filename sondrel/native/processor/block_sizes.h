// The block sizes the host gives plug-ins of any format: the one home of
// their limits and of the pieces a whole recording is rendered in.
#pragma once

#include <algorithm>
#include <cstdint>

namespace sondrel {

// No instance is given a block size of its own above this.
constexpr std::int32_t kMaxOwnBlocksize = 8192;
// No plug-in is told a block size above this, at load or later: a request for
// more frames is processed in pieces this long.
constexpr std::int32_t kMaxToldBlocksize = 16384;
// No piece of a recording is longer than this, whatever the plug-in was told.
constexpr std::int32_t kMaxRenderPiece = kMaxOwnBlocksize;

// The frames of each piece of a recording through a plug-in told `told`
// (its own block size, else a device's, else the default 512): at most
// kMaxRenderPiece, at least 1.
inline std::int32_t render_piece(std::int32_t told) { return std::max(std::min(told, kMaxRenderPiece), 1); }

}  // namespace sondrel
