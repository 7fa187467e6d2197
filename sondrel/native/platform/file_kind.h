// What a path names before anything opens it: opening a named pipe waits for a
// writer, a device may never end, and neither is a plug-in or a sound file.
#pragma once

namespace sondrel {
namespace platform {

// Null when path names a regular file (links followed) or cannot be examined
// (missing, no permission: the opener says so in its own words); otherwise what
// it names instead, such as "a named pipe (FIFO)" or "a folder".
const char* not_regular_file(const char* path);

}  // namespace platform
}  // namespace sondrel
