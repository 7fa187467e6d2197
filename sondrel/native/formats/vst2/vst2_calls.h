// Calls into a plug-in's binary interface, each leaving the caller's
// floating-point mode as it found it, and the counts of its record the host
// believes.
#pragma once

#include <cstddef>

#include "native/processor/fp_env.h"
#include "vst/vst2.h"

namespace sondrel {

// Calls into a plug-in made on the caller's thread: each leaves the caller's
// floating-point mode as it found it, whatever the plug-in set (native/processor/fp_env.h).
inline VstIntPtr vst_dispatch(AEffect* effect, VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0,
                              void* ptr = nullptr, float opt = 0.0f) {
    CallerFpEnv keep;
    return effect->dispatcher(effect, opcode, index, value, ptr, opt);
}
// 0 from a plug-in without the entry.
inline float vst_get_parameter(AEffect* effect, VstInt32 index) {
    CallerFpEnv keep;
    return effect->getParameter ? effect->getParameter(effect, index) : 0.0f;
}
// Nothing happens for a plug-in without the entry.
inline void vst_set_parameter(AEffect* effect, VstInt32 index, float value) {
    CallerFpEnv keep;
    if (effect->setParameter) effect->setParameter(effect, index, value);
}

// Zero bytes after every chunk handed to a plug-in, not counted in its size:
// plug-ins that keep text in their chunk read it with strlen, and some read
// string after string until an empty one, a byte or more past the last.
constexpr std::size_t kChunkPadding = 16;

// Every text request gets a zeroed buffer this large; real plug-ins write far
// past the nominal text lengths of the interface.
constexpr std::size_t kVstTextSize = 1024;
typedef char VstText[kVstTextSize];

// Dispatcher call into a freshly zeroed text buffer; returns the plug-in's answer.
VstIntPtr vst_get_text(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, VstText& text);

// effCanDo with a private copy of the feature text; true if the answer is above 0.
bool vst_can_do(AEffect* effect, const char* feature);

// Counts above these are taken for a broken record, never believed: a plug-in
// with more channels is bypassed; an isolated one with more of any is refused.
constexpr VstInt32 kVstMaxChannels = 1024;
constexpr VstInt32 kVstMaxParams = 1000000;
constexpr VstInt32 kVstMaxPrograms = 100000;

// A declared channel count as the host uses it: never below 0.
inline VstInt32 vst_channels(VstInt32 declared) { return declared < 0 ? 0 : declared; }

// Whether the host can call the plug-in's processing at all.
bool vst_drivable(const AEffect* effect);
// Whether the plug-in is called with processReplacing (writing over its outputs)
// rather than process: most current plug-ins implement process as replacing too.
bool vst_replaces(const AEffect* effect);

}  // namespace sondrel
