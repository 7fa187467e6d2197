// PaGetInfo: what PortAudio knows about the default input or output device.
// PortAudio v19 has no list of rates and no native-format mask: the standard
// rates and the module's formats are offered to Pa_IsFormatSupported instead.
#include <portaudio.h>

#include <algorithm>
#include <cstring>

#include "native/device/device_platform.h"
#include "native/device/device_state.h"
#include "binding/device/pagetinfo_decl.h"
#include "binding/device/portaudio_setup.h"
#include "binding/core/binding.h"
#include "binding/core/registry.h"

namespace sondrel {

namespace {

// Asked in this order, so the list of rates comes out ascending.
const double kStandardRates[] = {8000,  9600,  11025, 12000, 16000, 22050, 24000,
                                 32000, 44100, 48000, 88200, 96000, 192000};

// Stream parameters for asking about the device in one direction; channelCount 0
// when the device has no channels that way.
PaStreamParameters probe_parameters(PaDeviceIndex device, const PaDeviceInfo& info, bool output) {
    PaStreamParameters p{};
    p.device = device;
    // At most two channels are asked about: a device with 8 is queried as stereo, one with 1 as
    // mono, and one with none that way gives 0, for which both lists stay empty.
    p.channelCount = std::min(2, output ? info.maxOutputChannels : info.maxInputChannels);
    p.sampleFormat = paInt16;
    p.suggestedLatency = output ? info.defaultHighOutputLatency : info.defaultHighInputLatency;
    return p;
}

bool supported(const PaStreamParameters& p, bool output, double rate) {
    // PortAudio takes the input parameters first and the output ones second; the null side makes
    // it a one-way question.
    return Pa_IsFormatSupported(output ? nullptr : &p, output ? &p : nullptr, rate) == paFormatIsSupported;
}

PyObject* supported_rates(PaStreamParameters p, bool output) {
    Ref list = Ref::steal(PyList_New(0));
    // Two cases leave here: a failed allocation returns null with its exception set, a device
    // without channels returns an empty list.
    if (!list || p.channelCount < 1) return list.release();
    for (double rate : kStandardRates) {
        if (!supported(p, output, rate)) continue;
        Ref r = Ref::steal(PyFloat_FromDouble(rate));
        if (!r || PyList_Append(list.get(), r.get()) < 0) return nullptr;
    }
    return list.release();
}

// The names of _sampleFormatsMap2, in its order, whose codes the device accepts.
PyObject* supported_formats(PaStreamParameters p, bool output, double rate) {
    Ref list = Ref::steal(PyList_New(0));
    // Each step runs only if the one before gave an object, so the first failure leaves `it` empty
    // with its exception set and one check covers all three.
    Ref names_by_code = list ? Ref::steal(module_global("_sampleFormatsMap2")) : Ref();
    Ref it = names_by_code ? Ref::steal(PyObject_GetIter(names_by_code.get())) : Ref();
    if (!it) return nullptr;
    while (Ref code = Ref::steal(PyIter_Next(it.get()))) {
        unsigned long format = PyLong_AsUnsignedLong(code.get());
        // The largest unsigned long is also the error return; only a pending exception tells a
        // failed conversion.
        if (format == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
        p.sampleFormat = portaudio_format(static_cast<long>(format));
        if (p.sampleFormat == 0 || p.channelCount < 1 || !supported(p, output, rate)) continue;
        Ref name = Ref::steal(PyObject_GetItem(names_by_code.get(), code.get()));
        if (!name || PyList_Append(list.get(), name.get()) < 0) return nullptr;
    }
    // PyIter_Next returns null both at the end and on an error; an exception pending here means
    // the list is incomplete.
    if (PyErr_Occurred()) return nullptr;
    return list.release();
}

// On Windows a throw-away device is opened first (its host API reports devices
// only then); off Windows there is no probe.
Ref open_probe_device() {
    Ref sys = Ref::steal(module_global("sys"));
    Ref platform = sys ? Ref::steal(PyObject_GetAttrString(sys.get(), "platform")) : Ref();
    Ref is_open = platform ? Ref::steal(module_global("_isOpen")) : Ref();
    // An empty Ref means two things to PaGetInfo: with an exception set a lookup failed, without
    // one there is no probe to close.
    if (!is_open) return Ref();
    const int win32 = PyUnicode_Check(platform.get()) &&
                      PyUnicode_CompareWithASCIIString(platform.get(), "win32") == 0;
    const int taken = PyObject_IsTrue(is_open.get());
    if (taken < 0) return Ref();
    if (!win32 || taken) return Ref();
    Ref args = Ref::steal(Py_BuildValue("(i)", 11025));
    Ref kw = Ref::steal(Py_BuildValue("{s:i}", "exactrate", 1));
    Ref device = args && kw ? Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(&PaAudioDeviceType), args.get(),
                                                       kw.get()))
                            : Ref();
    if (device) Ref opened = Ref::steal(PyObject_CallMethod(device.get(), "open", nullptr));
    // The device is returned even when its open failed, so PaGetInfo calls close on it either way.
    PyErr_Clear();  // a probe that fails is skipped
    return device;
}

// A null value gives false with its maker's exception still set, so makers can be called right in
// the argument; the chain in PaGetInfo then stops before the next one runs.
bool set_item(PyObject* dict, const char* key, PyObject* value) {  // steals value
    Ref v = Ref::steal(value);
    return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

}  // namespace

PyObject* PaGetInfo(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject* output_arg = nullptr;
    if (!parse<decl::PaGetInfo>(args, kwds, &output_arg)) return nullptr;
    const int output = output_arg ? PyObject_IsTrue(output_arg) : 0;
    if (output < 0) return nullptr;
    if (!ensure_portaudio("getInfo: Pa_Initialize failed!")) return nullptr;
    QuietAudioLibraries quiet;  // asking about formats and rates opens the device

    Ref probe = open_probe_device();
    if (PyErr_Occurred()) return nullptr;
    // The default device is looked up while the probe is still open; the probe is closed before
    // any rate or format is asked about.
    const PaDeviceIndex device = output ? Pa_GetDefaultOutputDevice() : Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (probe) {
        Ref closed = Ref::steal(PyObject_CallMethod(probe.get(), "close", nullptr));
        // A failed close is dropped, or its exception would still be pending while the dictionary
        // is built.
        PyErr_Clear();
    }
    if (!info) {
        PyErr_SetString(PyExc_Exception, "sondrel.getInfo: Pa_GetDeviceInfo() failed");
        return nullptr;
    }

    const PaStreamParameters params = probe_parameters(device, *info, output != 0);
    Ref dict = Ref::steal(PyDict_New());
    // Rates are tested with paInt16 and formats at the device's default rate, so a rate and a
    // format picked from the two lists were not necessarily tested together.
    if (!dict || !set_item(dict.get(), "version", PyLong_FromLong(info->structVersion)) ||
        !set_item(dict.get(), "name",
                  text_from_buffer(info->name ? info->name : "", info->name ? std::strlen(info->name) : 0)) ||
        !set_item(dict.get(), "maxInChannels", PyLong_FromLong(info->maxInputChannels)) ||
        !set_item(dict.get(), "maxOutChannels", PyLong_FromLong(info->maxOutputChannels)) ||
        !set_item(dict.get(), "samplerates", supported_rates(params, output != 0)) ||
        !set_item(dict.get(), "formats", supported_formats(params, output != 0, info->defaultSampleRate)))
        return nullptr;
    return dict.release();
}

}  // namespace sondrel
