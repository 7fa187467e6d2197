// What a plug-in tells of itself beside its counts, as the scanner reports it
// and VstPlugin.info() gives it: names, unique id, version and category.
#pragma once

#include <string>

#include "native/formats/vst2/vst2_loader.h"
#include "native/processor/facts.h"

namespace sondrel {

// The binary interface the plug-ins of this host are built for.
constexpr char kPluginFormat[] = "VST2";

// One text the plug-in answers an opcode with (effGetEffectName ...), up to its first zero byte.
std::string vst_text(AEffect* effect, VstInt32 opcode, VstInt32 index = 0);

// Its names, vst version and category asked, its unique id and version read from its record.
PluginFacts vst_plugin_facts(AEffect* effect);

// The unique id as its four characters ('D3EQ').
std::string unique_id_text(long long id);

// effGetPlugCategory's number as a word: "effect", "synth", ... "unknown" for one out of the list.
const char* category_name(long long category);

}  // namespace sondrel
