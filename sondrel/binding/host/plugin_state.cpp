// Plugin's state: get_state and set_state, and reset, which switches the
// plug-in off and on, or loads it again with its state when it still rings.
#include "binding/host/plugin_state.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "binding/host/plugin_args.h"
#include "binding/host/python_control.h"
#include "binding/host/plugin_decl.h"
#include "binding/host/plugin_isolated.h"
#include "binding/host/plugin_object.h"
#include "native/host/render.h"

namespace sondrel {
namespace {

constexpr char kRestarted[] = "restarted";
constexpr char kReloaded[] = "reloaded";

}  // namespace

PyObject* Plugin_get_state(PyObject* self, Method method) {
    Bytes state;
    if (!require_processor(self, method) || !run_state(self, method, [&](Processor& p) { state = p.get_state(); }))
        return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(state.data()),
                                     static_cast<Py_ssize_t>(state.size()));
}

PyObject* Plugin_set_state(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    Py_buffer view;
    if (!parse<decl::Plugin::set_state>(args, kwds, &view)) return nullptr;
    Bytes data;
    try {
        const auto* p = static_cast<const unsigned char*>(view.buf);
        data.assign(p, p + view.len);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    PyBuffer_Release(&view);
    if (PyErr_Occurred() || !require_processor(self, method)) return nullptr;
    std::string error;
    if (!run_state(self, method, [&](Processor& p) { error = p.set_state(data); })) return nullptr;
    if (!error.empty()) {
        PyErr_Format(PyExc_ValueError, "%s: %s", method.shown(), error.c_str());
        return nullptr;
    }
    return new_none();
}

PyObject* Plugin_reset(PyObject* self, Method method) {
    if (!require_processor(self, method)) return nullptr;
    auto* plugin = as_plugin(self);
    // Switched off and on; then silence in must give silence out for a while
    // (longer than its latency).
    bool rings = false, stopped = false;
    PythonControl control;  // a long latency makes a long listen
    if (!control.start(Py_None, method.shown()) || !run_released(self, method, [&](PluginInstance& instance) {
            instance.restart();
            const double rate = instance.settings().rate();
            const auto frames = static_cast<VstInt32>(std::llround(kQuietSeconds * rate)) +
                                static_cast<VstInt32>(std::max<std::int64_t>(instance.processor()->latency(), 0));
            {
                const IsolatedCallsApart apart;  // as a render's calls
                rings = still_rings(instance, std::max<VstInt32>(frames, 1), control.control(), &stopped);
            }
            // The silence rendered to find that out moved its oscillators on: it
            // starts the next audio as just switched on.
            if (!rings) instance.restart();
        }))
        return nullptr;
    if (stopped && !control.finish()) return nullptr;
    if (!rings) return PyUnicode_FromString(kRestarted);
    if (plugin->users > 0) return in_use_elsewhere(method);
    // Still ringing: loaded again from its file, with its settings and state.
    Bytes state;
    if (!run_state(self, method, [&](Processor& p) { state = p.get_state(); }) || isolated_cut_short(self))
        return nullptr;
    std::unique_ptr<PluginInstance> fresh = plugin->format->load_again(self, method);
    if (!fresh) return nullptr;
    fresh->set_pull_tempo(plugin->instance->pull_bpm(), plugin->instance->pull_signature());
    std::string refused;
    without_interpreter_lock([&] {
        try {
            refused = fresh->processor()->set_state(state);
        } catch (const std::bad_alloc&) {
            refused = "out of memory";
        }
    });
    if (!refused.empty()) {
        discard_instance(std::move(fresh), plugin->isolated);
        PyErr_Format(PyExc_Exception, "%s: the plug-in loaded again refused its state (%s)", method.shown(),
                     refused.c_str());
        return nullptr;
    }
    // An isolated load lets other threads run: one may have begun a call of the plug-in meanwhile.
    // cppcheck-suppress knownConditionTrueFalse ; other threads change users while the load runs
    if (plugin->users > 0) {
        discard_instance(std::move(fresh), plugin->isolated);
        return in_use_elsewhere(method);
    }
    release_plugin(self);
    plugin->proxy = plugin->isolated ? vst2_effect(*fresh) : nullptr;
    plugin->instance = fresh.release();
    return PyUnicode_FromString(kReloaded);
}

}  // namespace sondrel
