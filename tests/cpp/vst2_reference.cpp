/*
 * Loads a VST 2 plug-in and drives it for tests that need a reference render. Construction leaves
 * either a plug-in or an error text, and the accessors use the plug-in unchecked, so loaded() must
 * be asked first. Rate and block size go through the host's instance, while parameters and audio
 * go straight to the effect's own functions; prepare comes before process.
 */
#include "vst2_reference.h"

#include <memory>

#include "native/formats/vst2/vst2_facts.h"
#include "native/formats/vst2/vst2_loader.h"
#include "native/formats/vst2/vst2_processor.h"

struct Vst2Reference::Plugin {
    AEffect* effect;
    std::unique_ptr<sondrel::PluginInstance> instance;
    Plugin(AEffect* e, VstInt32 told) : effect(e), instance(sondrel::vst2_instance(e, told)) {}
};

Vst2Reference::Vst2Reference(const std::string& path) {
    const char* error = nullptr;
    VstInt32 told = 0;
    AEffect* effect = sondrel::vst_plugin(path.c_str(), &error, &told);
    if (effect)
        plugin_.reset(new Plugin(effect, told));
    else
        error_ = error;
}

// Defined here, where Plugin is complete and can be destroyed.
Vst2Reference::~Vst2Reference() = default;

bool Vst2Reference::loaded() const { return plugin_ != nullptr; }
int Vst2Reference::inputs() const { return plugin_->effect->numInputs; }
int Vst2Reference::outputs() const { return plugin_->effect->numOutputs; }
// Read from the effect at each call, so a latency announced only after prepare is seen.
int Vst2Reference::latency() const { return plugin_->effect->initialDelay; }
int Vst2Reference::version() const { return plugin_->effect->version; }
int Vst2Reference::param_count() const { return plugin_->effect->numParams; }

std::string Vst2Reference::param_name(int index) const {
    return sondrel::vst_text(plugin_->effect, effGetParamName, index);
}

float Vst2Reference::get_param(int index) const { return plugin_->effect->getParameter(plugin_->effect, index); }
void Vst2Reference::set_param(int index, float value) {
    plugin_->effect->setParameter(plugin_->effect, index, value);
}

void Vst2Reference::prepare(float rate, int block) {
    plugin_->instance->set_samplerate(rate);
    plugin_->instance->set_block_size(block);
}

void Vst2Reference::process(float** inputs, float** outputs, int frames) {
    // Replaces what the outputs held, adding nothing to it.
    plugin_->effect->processReplacing(plugin_->effect, inputs, outputs, frames);
}
