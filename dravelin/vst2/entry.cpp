// The library's entry points: hosts look for VSTPluginMain or, older and most
// Linux ones, main. Both build a new, independent RingMod.
#include <new>

#include "dravelin/vst2/ringmod.h"

// Windows exports what Dravelin.def names; elsewhere the entry points are visible.
#if defined(_WIN32)
#define DRAVELIN_EXPORT extern "C"
#else
#define DRAVELIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

AEffect* newInstance(audioMasterCallback host) {
    if (!host || host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
    // One allocation: the program bank is part of the instance.
    RingMod* fx = new (std::nothrow) RingMod(host);
    return fx ? fx->getAeffect() : nullptr;
}

}  // namespace

DRAVELIN_EXPORT AEffect* VSTCALLBACK VSTPluginMain(audioMasterCallback host) { return newInstance(host); }

// C++ reserves the name main, so the symbol gets it through an assembler label.
DRAVELIN_EXPORT AEffect* VSTCALLBACK dravelinMain(audioMasterCallback host) __asm__("main");
AEffect* VSTCALLBACK dravelinMain(audioMasterCallback host) { return newInstance(host); }
