/*
 * Sorts a path by the file attributes the system reports, without opening it, and hands back a
 * phrase that can stand in an error message.
 */
#include "native/platform/file_kind.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace sondrel {
namespace platform {

#if defined(_WIN32)

const char* not_regular_file(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return nullptr;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? "a folder" : nullptr;
}

#else

const char* not_regular_file(const char* path) {
    struct stat st;
    // The failure test comes first because st holds nothing usable when stat fails; null therefore
    // does not prove that the file exists.
    if (stat(path, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "another kind of file";
}

#endif

}  // namespace platform
}  // namespace sondrel
