// AudioEffect: a small base for VST effects of the first generation. It owns the
// AEffect record handed to the host, routes the host's opcodes to virtual
// operations and keeps sample rate, block size and the current program.
#pragma once

#include "vst/vst2.h"

class AudioEffect {
public:
    AudioEffect(audioMasterCallback hostCallback, VstInt32 numPrograms, VstInt32 numParams);
    virtual ~AudioEffect() = default;
    AudioEffect(const AudioEffect&) = delete;
    AudioEffect& operator=(const AudioEffect&) = delete;

    AEffect* getAeffect() { return &effect; }

    // Operations the host reaches through the AEffect record.
    virtual VstIntPtr dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt);
    virtual void setParameter(VstInt32, float) {}
    virtual float getParameter(VstInt32) { return 0.0f; }
    virtual void process(float** inputs, float** outputs, VstInt32 sampleFrames) = 0;
    virtual void processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) = 0;

    // Operations the dispatcher routes to. Text operations get a non-null buffer;
    // the defaults write nothing.
    virtual void open() {}
    virtual void close() {}
    virtual void setProgram(VstInt32 program) { curProgram = program; }
    virtual VstInt32 getProgram() { return curProgram; }
    virtual void setProgramName(char*) {}
    virtual void getProgramName(char*) {}
    virtual void getParameterLabel(VstInt32, char*) {}
    virtual void getParameterDisplay(VstInt32, char*) {}
    virtual void getParameterName(VstInt32, char*) {}
    virtual float getVu() { return 0.0f; }
    virtual void setSampleRate(float rate) { sampleRate = rate; }
    virtual void setBlockSize(VstInt32 size) { blockSize = size; }
    virtual void suspend() {}
    virtual void resume() {}

    float getSampleRate() const { return sampleRate; }
    VstInt32 getBlockSize() const { return blockSize; }

    // Answer to effIdentify: 'NvEf', N most significant.
    static constexpr VstInt32 kIdentity = ('N' << 24) | ('v' << 16) | ('E' << 8) | 'f';

protected:
    // Setup, called by a plug-in's constructor.
    void setNumInputs(VstInt32 inputs) { effect.numInputs = inputs; }
    void setNumOutputs(VstInt32 outputs) { effect.numOutputs = outputs; }
    void setUniqueID(VstInt32 id) { effect.uniqueID = id; }
    void canMono(bool state) { setFlag(effFlagsCanMono, state); }
    void hasVu(bool state) { setFlag(effFlagsHasVu, state); }
    void canProcessReplacing(bool state) { setFlag(effFlagsCanReplacing, state); }

    audioMasterCallback host;
    float sampleRate = 44100.0f;
    VstInt32 blockSize = 1024;
    VstInt32 curProgram = 0;

private:
    void setFlag(VstInt32 flag, bool state);

    AEffect effect{};
};
