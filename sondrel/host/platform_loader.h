// The platform services the plug-in host needs: shared libraries by path and a
// short pause of the calling thread. A port to another platform touches only
// platform_loader.cpp.
#pragma once

namespace sondrel {
namespace platform {

// Opaque handle of a loaded library; null when loading failed.
void* library_open(const char* path);
// Address of an exported symbol, or null.
void* library_symbol(void* library, const char* name);
void library_close(void* library);

void pause_ms(int milliseconds);

}  // namespace platform
}  // namespace sondrel
