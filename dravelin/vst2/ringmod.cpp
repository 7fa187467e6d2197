// RingMod's construction and program selection; everything else it hands on to
// its core as it stands (ringmod.h).
#include "dravelin/vst2/ringmod.h"

// The core loads program 0 for the base's rate, 44100 Hz until a host says otherwise.
RingMod::RingMod(audioMasterCallback hostCallback)
    : AudioEffect(hostCallback, RingModCore::kNumPrograms, RingModCore::kNumParams), core(getSampleRate()) {
    setNumInputs(2);
    setNumOutputs(2);
    canMono(true);
    setUniqueID(kRingModUniqueID);
    hasVu(true);
    canProcessReplacing(true);
}

void RingMod::setProgram(VstInt32 program) {
    core.setProgram(program, getSampleRate());
    curProgram = core.currentProgram();  // the base answers effGetProgram from its own store
}
