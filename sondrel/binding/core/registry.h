// The module object and the eleven classes, each defined in its own source file.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace sondrel {

extern PyObject* g_module;  // set during initialization, kept for the life of the process
// threading.Timer as the module imported it; the device's monitor runs its own
// cycles while the module's `Timer` is still this one. Kept for the life of the process.
extern PyObject* g_imported_timer;

extern PyTypeObject AudioDataType;      // binding/audio/audiodata.cpp       "_audiodata"
extern PyTypeObject PaAudioDeviceType;  // binding/device/paaudiodevice.cpp  "PaAudioDevice"
extern PyTypeObject AudioBaseType;      // binding/chain/audiobase.cpp       "_audiobase"
extern PyTypeObject PluginType;         // binding/host/plugin.cpp           "Plugin"
extern PyTypeObject VstPluginType;      // binding/vst2/vstplugin.cpp        "VstPlugin"
extern PyTypeObject Vst3PluginType;     // binding/vst3/vst3plugin.cpp       "Vst3Plugin"
extern PyTypeObject Lv2PluginType;      // binding/lv2/lv2plugin.cpp         "Lv2Plugin"
extern PyTypeObject AudioLoopType;      // binding/chain/audioloop.cpp       "AudioLoop"
extern PyTypeObject AudioListType;      // binding/chain/audiolist.cpp       "_audiolist"
extern PyTypeObject AudioSnippetType;   // binding/audio/audiosnippet.cpp    "AudioSnippet"
extern PyTypeObject ChainType;          // binding/host/vstchain.cpp         "Chain"

// Module functions.
PyObject* millitimeout(PyObject* self);                                     // binding/module/timers.cpp
PyObject* millisleep(PyObject* self, PyObject* args, PyObject* kwds);       // binding/module/timers.cpp
PyObject* PaGetInfo(PyObject* self, PyObject* args, PyObject* kwds);        // binding/device/pagetinfo.cpp
PyObject* scan(PyObject* self, PyObject* args, PyObject* kwds);             // binding/host/vstscan.cpp
PyObject* load_plugin(PyObject* self, PyObject* args, PyObject* kwds);      // binding/module/load_plugin.cpp
PyObject* load_vst_plugin(PyObject* path, PyObject* keywords);              // binding/vst2/vstplugin.cpp
PyObject* rebuild_plugin(PyObject* self, PyObject* args, PyObject* kwds);   // binding/host/plugin_pickle.cpp
PyObject* read_sound(PyObject* self, PyObject* args, PyObject* kwds);       // binding/audio/sound_read.cpp
PyObject* write_sound(PyObject* self, PyObject* args, PyObject* kwds);      // binding/audio/sound_write.cpp
PyObject* drop_partials(PyObject* self, PyObject* args, PyObject* kwds);    // binding/audio/sound_write.cpp
PyObject* resample_sound(PyObject* self, PyObject* args, PyObject* kwds);   // binding/audio/sound_resample.cpp
PyObject* set_diagnostics(PyObject* self, PyObject* args, PyObject* kwds);  // binding/module/diagnostics.cpp

// Has the interpreter's atexit close every plug-in still open.
bool close_plugins_at_exit_register();  // binding/host/plugin.cpp

}  // namespace sondrel
