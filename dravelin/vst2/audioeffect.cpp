// The AudioEffect base: the AEffect record's entry functions, which find the
// instance in the record's object field, and the dispatcher's routing of opcodes.
#include "dravelin/vst2/audioeffect.h"

namespace {

// Null comes back for a null record and for one whose object field is null; each entry function
// below tests for it, so such a call does nothing or answers 0.
AudioEffect* instanceOf(AEffect* e) { return e ? static_cast<AudioEffect*>(e->object) : nullptr; }

VstIntPtr VSTCALLBACK dispatchEntry(AEffect* e, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                    float opt) {
    AudioEffect* fx = instanceOf(e);
    if (!fx) return 0;
    // For effClose this runs the virtual close() while the derived object is still whole; the
    // delete has to come after it.
    VstIntPtr result = fx->dispatcher(opcode, index, value, ptr, opt);
    if (opcode == effClose) {
        delete fx;  // the record lives in the instance: nothing may touch it afterwards
        // Always 1 after a close, whatever an overriding dispatcher returned.
        return 1;
    }
    return result;
}

void VSTCALLBACK processEntry(AEffect* e, float** inputs, float** outputs, VstInt32 frames) {
    if (AudioEffect* fx = instanceOf(e)) fx->process(inputs, outputs, frames);
}

void VSTCALLBACK processReplacingEntry(AEffect* e, float** inputs, float** outputs, VstInt32 frames) {
    if (AudioEffect* fx = instanceOf(e)) fx->processReplacing(inputs, outputs, frames);
}

void VSTCALLBACK setParameterEntry(AEffect* e, VstInt32 index, float value) {
    if (AudioEffect* fx = instanceOf(e)) fx->setParameter(index, value);
}

float VSTCALLBACK getParameterEntry(AEffect* e, VstInt32 index) {
    AudioEffect* fx = instanceOf(e);
    return fx ? fx->getParameter(index) : 0.0f;
}

// effGetVu answers the meter value scaled to 16 bits; anything unrepresentable answers 0.
VstIntPtr scaledVu(float vu) {
    // Full scale 1.0 gives 32767; 0.5 gives 16383.5, which the cast cuts to 16383.
    float scaled = vu * 32767.0f;
    // The range is tested before the cast because converting an out-of-range float to an integer
    // is undefined. NaN fails both comparisons and so answers 0.
    return (scaled > -2147483648.0f && scaled < 2147483648.0f) ? static_cast<VstIntPtr>(scaled) : 0;
}

}  // namespace

// Fields not assigned here, such as flags and uniqueID, start at zero through the member's own
// initializer; a derived constructor fills them in afterwards with the setup calls.
AudioEffect::AudioEffect(audioMasterCallback hostCallback, VstInt32 numPrograms, VstInt32 numParams)
    : host(hostCallback) {
    effect.magic = kEffectMagic;
    effect.dispatcher = dispatchEntry;
    effect.process = processEntry;
    effect.setParameter = setParameterEntry;
    effect.getParameter = getParameterEntry;
    effect.numPrograms = numPrograms;
    effect.numParams = numParams;
    // Defaults that a plug-in may replace: RingMod sets two inputs and two outputs.
    effect.numInputs = 1;
    effect.numOutputs = 2;
    effect.ioRatio = 1.0f;
    // The back pointer that instanceOf reads. It ties the record to this address, so the instance
    // must not be copied or moved.
    effect.object = this;
    effect.version = 1;
    // Filled in regardless of effFlagsCanReplacing, which canProcessReplacing sets separately.
    effect.processReplacing = processReplacingEntry;
}

// Touches only the bits in flag, so the setup calls can come in any order without undoing each
// other.
void AudioEffect::setFlag(VstInt32 flag, bool state) {
    if (state)
        effect.flags |= flag;
    else
        effect.flags &= ~flag;
}

VstIntPtr AudioEffect::dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
    char* text = static_cast<char*>(ptr);
    switch (opcode) {
    case effOpen: open(); return 0;
    // Only close() runs here; the delete belongs to dispatchEntry, so calling dispatcher directly
    // does not free the instance.
    case effClose: close(); return 1;
    case effSetProgram:
        // Checked at full pointer width before narrowing, so a large value cannot wrap round to a
        // valid program number.
        if (value >= 0 && value < effect.numPrograms) setProgram(static_cast<VstInt32>(value));
        return 0;
    case effGetProgram: return getProgram();
    case effSetProgramName:
        if (text) setProgramName(text);
        return 0;
    case effGetProgramName:
        if (text) getProgramName(text);
        return 0;
    case effGetParamLabel:
        // Only the buffer is checked: index reaches this and the next two operations as the host
        // gave it, so overrides must cope with any value.
        if (text) getParameterLabel(index, text);
        return 0;
    case effGetParamDisplay:
        if (text) getParameterDisplay(index, text);
        return 0;
    case effGetParamName:
        if (text) getParameterName(index, text);
        return 0;
    case effGetVu: return scaledVu(getVu());
    // The rate arrives in opt, while the block size below arrives in value.
    case effSetSampleRate: setSampleRate(opt); return 0;
    case effSetBlockSize: setBlockSize(static_cast<VstInt32>(value)); return 0;
    case effMainsChanged:
        if (value)
            resume();
        else
            suspend();
        return 0;
    case effIdentify: return kIdentity;
    default: return 0;  // editor, chunks and everything after the first generation
    }
}
