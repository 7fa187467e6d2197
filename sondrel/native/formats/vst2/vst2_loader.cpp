#include "native/formats/vst2/vst2_loader.h"

#include <cstring>

#include "native/platform/platform_loader.h"
#include "native/base/native_print.h"

namespace sondrel {

const char kErrNotLoaded[] = "Plugin DLL could not be loaded";
const char kErrNoEntry[] = "Plugin main function could not be located";
const char kErrNotInstantiated[] = "Plugin could not be instantiated";
const char kErrNotVst[] = "Not a VST plugin";

namespace {

VstIntPtr dispatch(AEffect* e, VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                   float opt = 0.0f) {
    return vst_dispatch(e, opcode, index, value, ptr, opt);
}

// Settings of an instance loaded without its own: it follows the fixed defaults.
VstSettings g_following;
// The settings of the plug-in this thread is making, while its entry point runs
// and before its AEffect can hold them.
thread_local VstSettings* t_loading = nullptr;

// The record a plug-in was loaded with (the host's field of its AEffect), the
// one it is being loaded with while its entry point runs, or the fixed defaults.
VstSettings& settings_of(const AEffect* e) {
    const VstIntPtr held = e ? e->resvd2 : 0;
    if (held) return *reinterpret_cast<VstSettings*>(held);
    return t_loading ? *t_loading : g_following;
}

// A plug-in that asks for its rate or block size while the host is telling it
// would otherwise be told again from inside, without end. The calls a thread is
// making to tell a plug-in something form a chain on its stack.
struct Telling {
    AEffect* effect;
    VstInt32 opcode;
    const Telling* outer;
};
thread_local const Telling* t_telling = nullptr;

// Tells e a setting (effSetSampleRate or effSetBlockSize), unless this thread is
// already doing that for e further up the stack.
void tell(AEffect* e, VstInt32 opcode, VstIntPtr value, float opt) {
    for (const Telling* t = t_telling; t; t = t->outer)
        if (t->effect == e && t->opcode == opcode) return;
    const Telling here{e, opcode, t_telling};
    t_telling = &here;
    VstSettings& record = settings_of(e);
    if (opcode == effSetBlockSize && &record != &g_following)
        record.told.store(static_cast<VstInt32>(value), std::memory_order_relaxed);
    dispatch(e, opcode, 0, value, nullptr, opt);
    t_telling = here.outer;
}

}  // namespace

AEffect* vst_plugin(const char* path, const char** error, VstInt32* told_blocksize, std::string* detail,
                    VstSettings* settings) {
    void* library = nullptr;
    {
        // Loading runs the library's own initialisation on this thread.
        CallerFpEnv keep;
        library = platform::library_open(path, detail);
    }
    if (!library) {
        *error = kErrNotLoaded;
        return nullptr;
    }
    // Current plug-ins export VSTPluginMain (some only that), older ones main.
    void* symbol = platform::library_symbol(library, "VSTPluginMain");
    if (!symbol) symbol = platform::library_symbol(library, "main");
    if (!symbol) {
        *error = kErrNoEntry;
        platform::library_close(library);
        return nullptr;
    }
    AEffect* e = nullptr;
    {
        CallerFpEnv keep;
        t_loading = settings;
        e = reinterpret_cast<VstPluginEntry>(symbol)(vst_host_callback);
        t_loading = nullptr;
    }
    if (!e) {
        *error = kErrNotInstantiated;
        platform::library_close(library);
        return nullptr;
    }
    // Without a dispatcher nothing could be asked of it.
    if (e->magic != kEffectMagic || !e->dispatcher) {
        *error = kErrNotVst;
        platform::library_close(library);
        return nullptr;
    }
    // Its settings are found from here on by whatever thread the plug-in calls us from.
    if (settings) e->resvd2 = reinterpret_cast<VstIntPtr>(settings);
    const VstSettings& own = settings_of(e);
    // Asked the time before it first plays: stopped at the start, at its rate.
    if (settings) settings->time.publish(settings->transport.stop(settings->rate()));
    const VstInt32 blocksize = own.block();
    // Opened, then told the settings while still off (never switched on yet), then on.
    dispatch(e, effOpen);
    tell(e, effSetSampleRate, 0, own.rate());
    tell(e, effSetBlockSize, blocksize, 0.0f);
    if (dispatch(e, effGetVstVersion) == 2 && (e->flags & effFlagsIsSynth)) {
        VstPinProperties pin;
        for (VstInt32 i = 0; i < e->numInputs; ++i) {
            std::memset(&pin, 0, sizeof pin);
            dispatch(e, effGetInputProperties, i, 0, &pin);
        }
        for (VstInt32 j = 0; j < e->numOutputs; ++j) {
            std::memset(&pin, 0, sizeof pin);
            dispatch(e, effGetOutputProperties, j, 0, &pin);
        }
    }
    dispatch(e, effMainsChanged, 0, 1);
    dispatch(e, effSetProgram, 0, 0);
    VstText name;
    vst_get_text(e, effGetProgramName, 0, 0, name);
    if (told_blocksize) *told_blocksize = blocksize;
    return e;
}

VstIntPtr VSTCALLBACK vst_host_callback(AEffect* effect, VstInt32 opcode, VstInt32, VstIntPtr, void* ptr, float) {
    switch (opcode) {
    case audioMasterVersion: return 2;
    case audioMasterIdle: platform::pause_ms(1); return 0;
    case audioMasterGetSampleRate:
        // Answered by telling the asking plug-in, not by the result.
        if (effect && effect->dispatcher) tell(effect, effSetSampleRate, 0, settings_of(effect).rate());
        return 0;
    case audioMasterGetBlockSize:
        if (effect && effect->dispatcher) tell(effect, effSetBlockSize, settings_of(effect).block(), 0.0f);
        return 0;
    case audioMasterCanDo: {
        if (!ptr) return 0;
        const char* feature = static_cast<const char*>(ptr);
        // A diagnostic of the module's output (see diagnostic_printf), not a debugging leftover.
        diagnostic_printf("AUDIOMASTERCANDO  ptr=%s\n", feature);
        return std::strcmp(feature, "sendVstEvents") == 0 || std::strcmp(feature, "sendVstMidiEvent") == 0 ||
               std::strcmp(feature, "supplyIdle") == 0;
    }
    case audioMasterGetLanguage: return kVstLangEnglish;
    case audioMasterGetTime:
        // Made before the piece began: handing it out allocates and waits for nothing.
        return reinterpret_cast<VstIntPtr>(settings_of(effect).time.now());
    default:
        // Every other request, listed or not, does nothing and answers 0:
        // no latency, vendor or product, events dropped.
        return 0;
    }
}

void vst_tell(AEffect* e, VstInt32 opcode, VstIntPtr value, float opt) { tell(e, opcode, value, opt); }

}  // namespace sondrel
