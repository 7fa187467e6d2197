/*
 * Gathers what a plug-in says of itself, part asked through its dispatcher and part read from its
 * record, and turns the numeric id and category into text.
 */
#include "native/formats/vst2/vst2_facts.h"

#include <cstring>
#include <iterator>

namespace sondrel {
namespace {

// Plug-in categories as effGetPlugCategory numbers them.
const char* const kCategories[] = {"unknown",     "effect",      "synth",       "analysis",
                                   "mastering",   "spatializer", "room effect", "surround effect",
                                   "restoration", "offline",     "shell",       "generator"};

}  // namespace

std::string vst_text(AEffect* effect, VstInt32 opcode, VstInt32 index) {
    VstText text;
    vst_get_text(effect, opcode, index, 0, text);
    // The length is bounded because a plug-in may leave no zero byte in the buffer.
    return std::string(text, strnlen(text, sizeof text));
}

PluginFacts vst_plugin_facts(AEffect* effect) {
    PluginFacts f;
    f.name = vst_text(effect, effGetEffectName);
    f.vendor = vst_text(effect, effGetVendorString);
    f.product = vst_text(effect, effGetProductString);
    f.vst_version = vst_dispatch(effect, effGetVstVersion);
    f.category = vst_dispatch(effect, effGetPlugCategory);
    f.unique_id = effect->uniqueID;
    f.version = effect->version;
    f.format = kPluginFormat;
    return f;
}

std::string unique_id_text(long long id) {
    std::string s;
    // Highest byte first: 0x44334551 gives "D3EQ". The mask keeps one byte per step, so a negative
    // id also gives four characters.
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((id >> shift) & 0xFF);
    return s;
}

const char* category_name(long long category) {
    // The number comes from the plug-in, so both ends are checked: 11 is "generator", 12 and -1
    // are "unknown".
    return category >= 0 && category < static_cast<long long>(std::size(kCategories)) ? kCategories[category]
                                                                                      : kCategories[0];
}

}  // namespace sondrel
