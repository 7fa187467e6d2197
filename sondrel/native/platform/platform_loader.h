// The platform services the plug-in host needs: shared libraries by path and a
// short pause of the calling thread. A port to another platform touches only
// platform_loader.cpp.
#pragma once

#include <string>

namespace sondrel {
namespace platform {

// Opaque handle of a loaded library; null when loading failed, with the
// platform's reason in *why if given (left empty when it gives none).
void* library_open(const char* path, std::string* why = nullptr);
// Address of an exported symbol, or null.
void* library_symbol(void* library, const char* name);
void library_close(void* library);

void pause_ms(int milliseconds);

}  // namespace platform
}  // namespace sondrel
