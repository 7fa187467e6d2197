// The Plugin object as the files that define its methods see it: its fields,
// the plug-in it drives, and the two ways a method calls into that plug-in.
// Every format's class (VstPlugin, Vst3Plugin, Lv2Plugin: binding/vst2, vst3, lv2)
// makes objects of this layout.
#pragma once

#include "binding/core/binding.h"
#include "binding/chain/audiobase.h"
#include "binding/host/plugin_args.h"
#include "native/formats/vst2/vst2_processor.h"
#include "binding/host/plugin_isolated.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace sondrel {

// What a format answers its own way where the Processor's answer would differ
// from what its users have always read (an entry null: the Processor's). Each
// runs inside a call of the plug-in.
struct FormatAnswers {
    // param_name, param_label, param_display (which 0, 1, 2) as the plug-in wrote them.
    PyObject* (*param_text)(const PluginInstance& instance, int which, std::int32_t index);
    PyObject* (*is_synth)(const PluginInstance& instance);
    PyObject* (*isswitch)(const PluginInstance& instance, std::int32_t index);
    PyObject* (*program_name)(const PluginInstance& instance, std::int32_t index, std::int32_t category);
    // False where the state may keep the values less exactly than the plug-in
    // holds them: a pickle then carries the values too.
    bool (*state_holds_values)(const PluginInstance& instance);
    // Brings what the host reads of the plug-in up to date (before latency()).
    void (*refresh)(const PluginInstance& instance);
};

// What a plug-in format's class tells the type it derives from: the class its
// objects' messages and traceback entries name ("VstPlugin.process: ...", a
// Python subclass's objects too), and how its plug-in is loaded again where a
// pickle is read: load(path, keywords) as load_plugin does for the format (a
// new object of the format's own class, or null with the exception set); null
// for Plugin itself, which loads nothing. load_again: the object's plug-in
// loaded anew as it was (its file, its settings, isolated or not), its state
// not yet given, for a reset that must; null with the exception set. own: its
// FormatAnswers, null where the Processor answers everything.
struct PluginFormat {
    const char* shown;
    PyObject* (*load)(PyObject* path, PyObject* keywords);
    std::unique_ptr<PluginInstance> (*load_again)(PyObject* self, Method method);
    const FormatAnswers* own = nullptr;
};
extern const PluginFormat kNoFormat;  // an object made of Plugin itself: "Plugin.<method>"

struct PluginObject {
    AudioBaseObject base;
    const PluginFormat* format;  // set by the class's tp_new, never null
    PyObject* dll;               // the path exactly as the caller gave it
    PluginInstance* instance;    // owned; null while no plug-in is loaded
    AEffect* proxy;              // owned with instance when isolated: its host process; else null
    PyObject* load_keywords;     // a format's own keywords that load the plug-in again (dict), else None
    PyObject* load_error;        // why the last construction loaded nothing (str), else None
    int enabled;                 // nonzero: through the plug-in; 0: bypass
    int users;                   // calls inside the plug-in, waiting for it or holding its instance (counted with
                                 // the interpreter lock): while any, the instance is neither replaced nor freed
    int isolated;                // how the plug-in was loaded, so that it can be loaded again
    IsolatedLimits limits;
};

inline PluginObject* as_plugin(PyObject* o) { return reinterpret_cast<PluginObject*>(o); }

// A Plugin method's name as the object's class shows it: the declared
// "sondrel.Plugin.process" is "sondrel.VstPlugin.process" for a VstPlugin and
// any subclass of it. Made once for each class and method, and kept.
Method plugin_method(PyObject* self, const char* qualname);

// A new object of type (Plugin, a format's class or a subclass of either)
// whose messages name format's class, with nothing loaded; null with MemoryError.
PyObject* plugin_new(PyTypeObject* type, const PluginFormat* format);
// The slots every format's class shares with Plugin.
int plugin_traverse(PyObject* o, visitproc visit, void* arg);
int plugin_clear(PyObject* o);
void plugin_dealloc(PyObject* o);

// The native pull of a plug-in whose _collectdata and _process are the
// module's own: each format's class registers it (register_native_source).
PyObject* plugin_native_grabdata(PyObject* self, Py_ssize_t leng);

// The instance's plug-in, or Exception "VstPlugin.<method>: no plug-in loaded",
// followed by why in brackets when a construction failed to load one.
Processor* require_processor(PyObject* self, Method method);
// The format's own answers, or null where it has none of that kind.
inline const FormatAnswers* own_answers(PyObject* self) { return as_plugin(self)->format->own; }

// The object's plug-in, loaded and let go (binding/host/plugin.cpp).
// Forgets the plug-in, switched off and closed (its library stays loaded); an
// isolated one's host process ends with it.
void release_plugin(PyObject* o);
// Exception "VstPlugin.<method>: the plug-in is in use on another thread"; null.
PyObject* in_use_elsewhere(Method method);
// Closes an instance never handed to the object, and ends its host process when isolated.
void discard_instance(std::unique_ptr<PluginInstance> instance, bool isolated);
// Calls into one plug-in never overlap: each holds the instance's lock, waited
// for with the interpreter lock released. Counted as a user meanwhile, so the
// instance is not replaced under it. A plug-in closed while the call waited
// (at exit) fails the call as one with no plug-in loaded.
// A signal's handler, run while an isolated call waits, that calls the same
// plug-in again is refused (RuntimeError), not left waiting for its own lock.
class PluginCall {
public:
    PluginCall(PyObject* self, Method method)
        : self_(as_plugin(self)), instance_(self_->instance), outer_(t_innermost) {
        if (!instance_) {
            require_processor(self, method);
            return;
        }
        for (const PluginCall* c = outer_; c; c = c->outer_)
            if (c->instance_ == instance_) {
                PyErr_Format(PyExc_RuntimeError, "%s: called from inside a call of the same plug-in",
                             method.shown());
                return;
            }
        ++self_->users;
        lock_releasing_gil(instance_->mutex());
        locked_ = true;
        t_innermost = this;
        if (!instance_->processor()) require_processor(self, method);
    }
    PluginCall(const PluginCall&) = delete;
    PluginCall& operator=(const PluginCall&) = delete;
    ~PluginCall() {
        if (!locked_) return;
        t_innermost = outer_;
        instance_->mutex().unlock();
        --self_->users;
    }
    explicit operator bool() const { return locked_ && instance_->processor() != nullptr; }

private:
    static thread_local const PluginCall* t_innermost;
    PluginObject* self_;
    PluginInstance* instance_;
    const PluginCall* outer_;
    bool locked_ = false;
};

// Counts the caller as a user of the plug-in while it lives (made and ended
// with the interpreter lock), for a call that holds the instance or its
// plug-in across Python code of its own (reading arguments, progress): the
// instance is then neither replaced nor freed under it, whatever other threads
// do meanwhile. A failed isolated plug-in is forgotten only by its last user.
class PluginInUse {
public:
    explicit PluginInUse(PyObject* self) : self_(as_plugin(self)) { ++self_->users; }
    PluginInUse(const PluginInUse&) = delete;
    PluginInUse& operator=(const PluginInUse&) = delete;
    ~PluginInUse() { --self_->users; }

private:
    PluginObject* self_;
};

inline PyObject* yes_no(bool b) { return PyLong_FromLong(b ? 1 : 0); }

// A question without arguments: answer(processor), asked inside one call of the plug-in.
typedef PyObject* (*Answer)(PyObject* self, Processor&);
template <Answer answer>
PyObject* ask(PyObject* self, Method method) {
    if (!require_processor(self, method)) return nullptr;
    PluginCall call(self, method);
    return call ? answer(self, *as_plugin(self)->instance->processor()) : nullptr;
}

// Runs work(instance) holding the instance's lock with the interpreter lock
// released; work must not touch Python but through a PythonControl, whose
// callbacks are refused the same plug-in as a PluginCall's are. False, with
// the exception set, if the plug-in was closed meanwhile.
template <class Work>
bool run_released(PyObject* self, Method method, Work&& work) {
    PluginCall call(self, method);
    if (!call) return false;
    PluginInstance* instance = as_plugin(self)->instance;
    without_interpreter_lock([&] { work(*instance); });
    return true;
}

// Before a render of audio at `rate` (0: at the instance's own): an instance at
// another rate is given it first, as set_samplerate does, and keeps it. False,
// with the exception set, if the plug-in was closed meanwhile.
inline bool render_at_rate(PyObject* self, Method method, float rate) {
    if (rate <= 0.0f || as_plugin(self)->instance->settings().rate() == rate) return true;
    return run_released(self, method, [&](PluginInstance& instance) { instance.set_samplerate(rate); });
}

// run_released for work that allocates: false, with MemoryError raised, when
// memory ran out (or the exception of a plug-in closed meanwhile).
template <class Work>
bool run_released_allocating(PyObject* self, Method method, Work&& work) {
    bool enough = true;
    if (!run_released(self, method, [&](PluginInstance& instance) {
            try {
                work(instance);
            } catch (const std::bad_alloc&) {
                enough = false;
            }
        }))
        return false;
    if (!enough) PyErr_NoMemory();
    return enough;
}

}  // namespace sondrel
