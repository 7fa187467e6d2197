/*
 * Reads parameter texts through one helper that zeroes, terminates and strips each answer, either
 * for a single index or in a walk over the whole count, and hands a text to the plug-in for
 * conversion.
 */
#include "native/formats/vst2/vst2_params.h"

#include <algorithm>
#include <cstring>

namespace sondrel {
namespace {

std::string read_text(AEffect* effect, VstInt32 opcode, VstInt32 index) {
    VstText text;
    vst_get_text(effect, opcode, index, 0, text);
    text[kVstTextSize - 1] = 0;  // a plug-in may fill the whole buffer
    return strip_padding(text);
}

}  // namespace

std::string vst_param_name(AEffect* effect, VstInt32 index) { return read_text(effect, effGetParamName, index); }

std::string vst_param_label(AEffect* effect, VstInt32 index) { return read_text(effect, effGetParamLabel, index); }

std::string vst_param_display(AEffect* effect, VstInt32 index) {
    return read_text(effect, effGetParamDisplay, index);
}

void vst_param_from_text(AEffect* effect, VstInt32 index, const char* text) {
    // The plug-in may write into the text it is given: its own copy, zero-padded.
    VstText given = {};
    // Stops one byte short of the zeroed buffer, so even a cut text stays terminated.
    std::strncpy(given, text, kVstTextSize - 1);
    vst_dispatch(effect, effString2Parameter, index, 0, given);
}

namespace {

std::vector<std::string> every_text(AEffect* effect, VstInt32 opcode) {
    std::vector<std::string> texts;
    // A negative count becomes 0 and gives an empty list; cast to size_t unclamped, it would ask
    // reserve for an enormous size.
    const VstInt32 count = std::max<VstInt32>(effect->numParams, 0);
    texts.reserve(static_cast<std::size_t>(count));
    for (VstInt32 i = 0; i < count; ++i) texts.push_back(read_text(effect, opcode, i));
    return texts;
}

}  // namespace

std::vector<std::string> vst_param_names(AEffect* effect) { return every_text(effect, effGetParamName); }

std::vector<std::string> vst_param_labels(AEffect* effect) { return every_text(effect, effGetParamLabel); }

// Makes four calls per parameter, so 100 parameters cost 400; the value is read last, right after
// the display.
std::vector<ParamTexts> vst_param_texts(AEffect* effect) {
    std::vector<ParamTexts> texts;
    const VstInt32 count = std::max<VstInt32>(effect->numParams, 0);
    texts.reserve(static_cast<std::size_t>(count));
    // Braced initialisation runs left to right, which fixes the order in which the plug-in is
    // asked.
    for (VstInt32 i = 0; i < count; ++i)
        texts.push_back(ParamTexts{read_text(effect, effGetParamName, i), read_text(effect, effGetParamLabel, i),
                                   read_text(effect, effGetParamDisplay, i), vst_get_parameter(effect, i)});
    return texts;
}

}  // namespace sondrel
