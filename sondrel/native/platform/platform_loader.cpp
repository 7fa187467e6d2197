#include "native/platform/platform_loader.h"

#include <new>
#include <string>

#include "native/platform/file_kind.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>

#include <cstring>
#include <errno.h>
#include <time.h>
#endif

namespace sondrel {
namespace platform {
namespace {

// A library is one regular file: anything else is refused before it is opened
// (opening a named pipe would wait for a writer for ever).
bool refused_kind(const char* path, std::string* why) {
    const char* kind = not_regular_file(path);
    if (!kind) return false;
    if (why) {
        try {
            *why = std::string(path) + " is " + kind + ", not a regular file";
        } catch (const std::bad_alloc&) {
            why->clear();
        }
    }
    return true;
}

}  // namespace

#if defined(_WIN32)

void* library_open(const char* path, std::string* why) {
    if (refused_kind(path, why)) return nullptr;
    HMODULE library = LoadLibraryA(path);
    if (!library && why) {
        char text[512] = {};
        const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                       GetLastError(), 0, text, sizeof text, nullptr);
        why->assign(text, n);
        while (!why->empty() && (why->back() == '\n' || why->back() == '\r' || why->back() == '.')) why->pop_back();
    }
    return reinterpret_cast<void*>(library);
}

void* library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void library_close(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

void pause_ms(int milliseconds) { Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0); }

#else

// RTLD_LOCAL: plug-ins built from the same framework export the same symbol
// names and must not bind to each other's copies. A bare file name is a file in
// the current directory, not a name for the library search path.
void* library_open(const char* path, std::string* why) {
    if (refused_kind(path, why)) return nullptr;
    void* library = nullptr;
    if (std::strchr(path, '/')) {
        library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    } else {
        try {
            library = dlopen(("./" + std::string(path)).c_str(), RTLD_NOW | RTLD_LOCAL);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    if (!library && why) {
        const char* reason = dlerror();
        try {
            why->assign(reason ? reason : "");
        } catch (const std::bad_alloc&) {
            why->clear();
        }
    }
    return library;
}

void* library_symbol(void* library, const char* name) { return dlsym(library, name); }

void library_close(void* library) { dlclose(library); }

void pause_ms(int milliseconds) {
    if (milliseconds <= 0) return;
    timespec t{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&t, &t) == -1 && errno == EINTR) {
        // interrupted by a signal: sleep the rest
    }
}

#endif

}  // namespace platform
}  // namespace sondrel
