// VstPlugin.set_tempo: the tempo and time signature the plug-in's transport
// plays at in the pull chain and on a device (120 bpm, 4/4 until set). A whole
// recording (process()) plays its own.
#include "binding/host/plugin_tempo.h"

#include "binding/host/tempo_args.h"
#include "binding/host/plugin_decl.h"
#include "binding/host/plugin_object.h"

namespace sondrel {

PyObject* Plugin_set_tempo(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    PyObject *bpm_obj = nullptr, *signature_obj = nullptr;
    double bpm = 0.0;
    TimeSignature signature;
    if (!parse<decl::Plugin::set_tempo>(args, kwds, &bpm_obj, &signature_obj) ||
        !parse_bpm(bpm_obj, method.shown(), "bpm", &bpm) ||
        !parse_time_signature(signature_obj, method.shown(), &signature) || !require_processor(self, method) ||
        !run_released(self, method, [&](PluginInstance& instance) { instance.set_pull_tempo(bpm, signature); }))
        return nullptr;
    return new_none();
}

}  // namespace sondrel
