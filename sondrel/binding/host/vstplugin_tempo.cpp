// VstPlugin.set_tempo: the tempo and time signature the plug-in's transport
// plays at in the pull chain and on a device (120 bpm, 4/4 until set). A whole
// recording (process()) plays its own.
#include "binding/host/vstplugin_tempo.h"

#include "binding/host/tempo_args.h"
#include "binding/host/vstplugin_object.h"

namespace sondrel {

const char kSetTempoDoc[] = SONDREL_SIGNATURE("set_tempo($self, /, bpm, time_signature=(4, 4))")
    "Sets the tempo (beats a minute, above 0) and time signature (numerator 1\n"
    "to 256, denominator a power of two up to 64) that the plug-in is told in the\n"
    "pull chain and on a device, whose position the transport follows; 120 bpm,\n"
    "4/4 until set. process() plays a tempo of its own.";

PyObject* VstPlugin_set_tempo(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname) {
    static const char* kwlist[] = {"bpm", "time_signature", nullptr};
    PyObject *bpm_obj = nullptr, *signature_obj = nullptr;
    double bpm = 0.0;
    VstTimeSignature signature;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:set_tempo", const_cast<char**>(kwlist), &bpm_obj,
                                     &signature_obj) ||
        !parse_bpm(bpm_obj, "VstPlugin.set_tempo", "bpm", &bpm) ||
        !parse_time_signature(signature_obj, "VstPlugin.set_tempo", &signature) ||
        !require_effect(self, fullname) ||
        !run_released(self, fullname, [&](VstInstance& instance) { instance.set_pull_tempo(bpm, signature); }))
        return nullptr;
    return new_none();
}

}  // namespace sondrel
