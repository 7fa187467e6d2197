/*
 * Tells from a plug-in's record whether and through which entry its processing can be called, and
 * prepares the text buffers for two kinds of dispatcher call.
 */
#include "native/formats/vst2/vst2_calls.h"

#include <cstring>

namespace sondrel {

bool vst_drivable(const AEffect* e) {
    return (e->process || e->processReplacing) && e->numInputs <= kVstMaxChannels &&
           e->numOutputs <= kVstMaxChannels;
}

bool vst_replaces(const AEffect* e) {
    // A plug-in with no process entry is called this way even when its flag is clear.
    return e->processReplacing && ((e->flags & effFlagsCanReplacing) || !e->process);
}

VstIntPtr vst_get_text(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, VstText& text) {
    std::memset(text, 0, sizeof text);
    return vst_dispatch(effect, opcode, index, value, text);
}

bool vst_can_do(AEffect* effect, const char* feature) {
    // The interface passes a writable pointer: give the plug-in our own copy.
    char text[64] = {};
    std::strncpy(text, feature, sizeof text - 1);
    return vst_dispatch(effect, effCanDo, 0, 0, text) > 0;
}

}  // namespace sondrel
