// The VST 2 loader and host callback, and telling a plug-in its settings.
// Never touches Python, so it may be used from any thread and from native programs.
#pragma once

#include <string>

#include "native/formats/vst2/vst2_calls.h"
#include "native/formats/vst2/vst2_time.h"
#include "vst/vst2.h"

namespace sondrel {

// Loader messages, one per failure.
extern const char kErrNotLoaded[];        // "Plugin DLL could not be loaded"
extern const char kErrNoEntry[];          // "Plugin main function could not be located"
extern const char kErrNotInstantiated[];  // "Plugin could not be instantiated"
extern const char kErrNotVst[];           // "Not a VST plugin"

// Loads the plug-in file at path, opens it, tells it the settings (settings, or
// the defaults when null) and switches it on at program 0. Returns its AEffect,
// or null with *error set to a message above. A loaded library stays loaded for
// the life of the process. told_blocksize, if given, receives the block size the
// plug-in was told; detail, if given, the platform loader's own reason when the
// library could not be loaded.
AEffect* vst_plugin(const char* path, const char** error, VstInt32* told_blocksize = nullptr,
                    std::string* detail = nullptr, VstSettings* settings = nullptr);

// The callback handed to every plug-in's entry point; safe from any thread.
VstIntPtr VSTCALLBACK vst_host_callback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                                        void* ptr, float opt);

// Tells e a setting (effSetSampleRate with opt, or effSetBlockSize with
// value), unless this thread is already doing that for e further up the stack.
void vst_tell(AEffect* e, VstInt32 opcode, VstIntPtr value, float opt);

}  // namespace sondrel
