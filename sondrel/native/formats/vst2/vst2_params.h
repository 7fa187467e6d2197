// A VST 2 plug-in's parameter texts, one or all in one go, and its own
// conversion of a text (the search over displays that follows it is
// format-free: native/processor/param_text_search.h). Never touches Python.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "native/formats/vst2/vst2_loader.h"
#include "native/processor/param_text_search.h"

namespace sondrel {

// One parameter's name, padding stripped.
std::string vst_param_name(AEffect* effect, VstInt32 index);
// Every parameter's name, padding stripped, in index order.
std::vector<std::string> vst_param_names(AEffect* effect);
// Every parameter's label (the unit of its display), padding stripped, in index order.
std::vector<std::string> vst_param_labels(AEffect* effect);

struct ParamTexts {
    std::string name, label, display;  // padding stripped
    float value;
};
// Every parameter's texts and value, in index order.
std::vector<ParamTexts> vst_param_texts(AEffect* effect);

// One parameter's label and display, padding stripped.
std::string vst_param_label(AEffect* effect, VstInt32 index);
std::string vst_param_display(AEffect* effect, VstInt32 index);
// effString2Parameter with a private copy of the text.
void vst_param_from_text(AEffect* effect, VstInt32 index, const char* text);

}  // namespace sondrel
