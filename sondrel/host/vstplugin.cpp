// VstPlugin: a loaded VST 2 plug-in as a Python object, its queries, parameters,
// programs and notes, its place in the pull chain (_grabdata, _process), whole
// recordings (process) and its state and presets.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <strings.h>
#include <vector>

#include "chain/audiobase.h"
#include "host/plugin_args.h"
#include "host/vst_host.h"
#include "host/vstplugin_isolated.h"
#include "host/vst_presets.h"
#include "host/vst_render.h"
#include "module/registry.h"

namespace sondrel {
namespace {

// The Python object behind VstPlugin. Its base has to stay the first member, because the same
// pointer is used as PyObject, AudioBaseObject and VstPluginObject. The two PyObject fields hold
// None rather than null when there is nothing to tell, so they can be compared and returned
// without a null check. The plug-in pointers change only in obj_new, obj_init and release_plugin.
struct VstPluginObject {
    AudioBaseObject base;
    PyObject* dll;          // the path exactly as the caller gave it
    VstInstance* instance;  // owned; null while no plug-in is loaded
    AEffect* proxy;         // owned with instance when isolated: its host process; else null
    PyObject* load_error;   // why the last construction loaded nothing (str), else None
    int enabled;            // nonzero: through the plug-in; 0: bypass
    // obj_init refuses to replace the plug-in while this is above 0. That is what lets a method
    // keep its AEffect pointer while it waits for the instance's lock.
    int users;              // calls inside the plug-in or waiting for it (counted with the interpreter lock)
};

// An unchecked cast: o must already be known to be a VstPlugin or an instance of a subclass.
VstPluginObject* as_plugin(PyObject* o) { return reinterpret_cast<VstPluginObject*>(o); }

// The instance's plug-in, or Exception "VstPlugin.<method>: no plug-in loaded",
// followed by why in brackets when a construction failed to load one.
AEffect* require_effect(PyObject* self, const char* fullname) {
    // Methods ask this before they make a PluginCall or enter run_released, since both use the
    // instance's mutex without testing the instance for null.
    auto* plugin = as_plugin(self);
    // A closed instance (at exit) has none either.
    if (plugin->instance && plugin->instance->effect()) return plugin->instance->effect();
    // load_error is a str or None and never null, as %U needs. None means that no construction has
    // failed, for instance when __init__ has not run yet.
    if (plugin->load_error != Py_None)
        PyErr_Format(PyExc_Exception, "VstPlugin.%s: no plug-in loaded (%U)", vstplugin_method(fullname),
                     plugin->load_error);
    else
        PyErr_Format(PyExc_Exception, "VstPlugin.%s: no plug-in loaded", vstplugin_method(fullname));
    return nullptr;
}

// The loader's message, with the platform's own reason where it gave one.
PyObject* load_error_text(const char* error, const std::string& detail) {
    // With no detail the message stands alone. Otherwise the two are joined, so an error "cannot
    // open" with detail "wrong format" reads "cannot open: wrong format". Returns a new reference,
    // or null with the exception set.
    if (detail.empty()) return PyUnicode_FromString(error);
    // The platform's text need not be valid UTF-8, so undecodable bytes are replaced instead of
    // turning a load message into a UnicodeDecodeError.
    Ref why = Ref::steal(PyUnicode_DecodeUTF8(detail.data(), static_cast<Py_ssize_t>(detail.size()), "replace"));
    return why ? PyUnicode_FromFormat("%s: %U", error, why.get()) : nullptr;
}

// The methods answer with the ints 1 and 0, not with True and False.
PyObject* yes_no(bool b) { return PyLong_FromLong(b ? 1 : 0); }

// Calls into one plug-in never overlap: each holds the instance's lock, waited
// for with the interpreter lock released. Counted as a user meanwhile, so the
// instance is not replaced under it. A plug-in closed while the call waited
// (at exit) fails the call as one with no plug-in loaded.
// A signal's handler, run while an isolated call waits, that calls the same
// plug-in again is refused (RuntimeError), not left waiting for its own lock.
class PluginCall {
public:
    // A constructor cannot return a failure, so it leaves the exception set and the object false.
    // Every user tests the call before touching the plug-in and returns null if the test fails.
    PluginCall(PyObject* self, const char* fullname)
        : self_(as_plugin(self)), instance_(self_->instance), outer_(t_innermost) {
        // Walks the calls this thread is already inside, innermost first. Only the same instance
        // is refused: a call of plug-in B made from inside a call of plug-in A goes through. The
        // mutex is not recursive, so without this check the thread would wait for itself.
        for (const PluginCall* c = outer_; c; c = c->outer_)
            if (c->instance_ == instance_) {
                PyErr_Format(PyExc_RuntimeError, "VstPlugin.%s: called from inside a call of the same plug-in",
                             vstplugin_method(fullname));
                // locked_ is still false here, so the destructor leaves the mutex, the user count
                // and the chain of calls alone.
                return;
            }
        // Counted before the wait, not after it: the interpreter lock is released while waiting,
        // and another thread could otherwise run __init__ and delete the instance whose mutex is
        // being waited for.
        ++self_->users;
        lock_releasing_gil(instance_->mutex());
        locked_ = true;
        // Linked in only once the lock is held, so the chain lists calls that really own their
        // mutex.
        t_innermost = this;
        // The plug-in may have been closed during the wait. The lock stays held even so, and the
        // destructor gives it back as usual.
        if (!instance_->effect()) require_effect(self, fullname);
    }
    // A copy would unlock the mutex and lower the user count a second time.
    PluginCall(const PluginCall&) = delete;
    PluginCall& operator=(const PluginCall&) = delete;
    // Undoes the constructor in reverse. The count goes down last, after the mutex is unlocked,
    // because obj_init may delete the instance, mutex included, once the count is 0. It is changed
    // with the interpreter lock held, as everywhere else.
    ~PluginCall() {
        if (!locked_) return;
        t_innermost = outer_;
        instance_->mutex().unlock();
        --self_->users;
    }
    // True only when the lock is held and the plug-in is still open. It covers both ways the
    // constructor can fail.
    explicit operator bool() const { return locked_ && instance_->effect() != nullptr; }

private:
    // The head of a linked list through outer_, one list per thread. The nodes are the PluginCall
    // objects on that thread's stack, so they come off in the reverse of the order they went on.
    static thread_local const PluginCall* t_innermost;
    VstPluginObject* self_;
    VstInstance* instance_;
    const PluginCall* outer_;
    bool locked_ = false;
};
thread_local const PluginCall* PluginCall::t_innermost = nullptr;

// Runs work(instance) holding the instance's lock with the interpreter lock
// released; work must not touch Python. False, with the exception set, if the
// plug-in was closed meanwhile.
template <class Work>
bool run_released(PyObject* self, const char* fullname, Work&& work) {
    // Used for long work such as rendering and state, where PluginCall would keep the interpreter
    // lock during the work itself. The result of work travels through variables it captures, read
    // by the caller once this returns.
    VstPluginObject* plugin = as_plugin(self);
    VstInstance* instance = plugin->instance;
    bool open = false;
    // Raised and lowered outside the released section, since the interpreter lock is what guards
    // the count. An exception leaving work would skip the decrement, so work has to catch its own.
    ++plugin->users;
    without_interpreter_lock([&] {
        // Taken after the interpreter lock is released and dropped before it is taken back.
        // Waiting here with the interpreter lock held could deadlock against a PluginCall on
        // another thread, which holds this mutex and needs the interpreter lock to go on.
        std::lock_guard<std::mutex> hold(instance->mutex());
        open = instance->effect() != nullptr;
        if (open) work(*instance);
    });
    --plugin->users;
    // Only a flag was set in the released section. The exception is raised here, where Python may
    // be used again.
    if (!open) require_effect(self, fullname);
    return open;
}

// ---- construction and GC slots

PyObject* obj_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = as_plugin(type->tp_alloc(type, 0));
    if (self) {
        // Every field gets a value before anything can look at the object, so one whose __init__
        // never ran, as in a subclass that forgets to call it, answers "no plug-in loaded" instead
        // of reading a null field.
        audiobase_init_fields(&self->base);
        self->dll = new_none();
        self->instance = nullptr;
        self->proxy = nullptr;
        self->load_error = new_none();
        self->enabled = 0;
        self->users = 0;
    }
    return reinterpret_cast<PyObject*>(self);
}

// Forgets the plug-in, switched off and closed (its library stays loaded); an
// isolated one's host process ends with it. Reads no Python field: it is the
// class's native release, run before the fields are cleared.
void release_plugin(PyObject* o) {
    auto* self = as_plugin(o);
    VstInstance* instance = self->instance;
    AEffect* proxy = self->proxy;
    // Both pointers are cleared before the closing starts, so nothing that runs during it can
    // reach a plug-in that is half gone. A second call then finds null in both.
    self->instance = nullptr;
    self->proxy = nullptr;
    // The instance goes first, because closing the plug-in still needs the proxy and its host
    // process. Releasing the proxy first would leave the instance with a dead pointer.
    delete instance;  // closes the plug-in, through the proxy when isolated
    isolated_release(proxy);
}

// Loads the new plug-in completely before letting go of the old one. Bad arguments, a plug-in in
// use or lack of memory therefore leave the object as it was. A plug-in that cannot be loaded is
// no exception when the loader gives an error text: the object is made without a plug-in, the text
// is kept in load_error, and later methods report it.
int obj_init(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"dll", "isolated", "timeout", "process_timeout", nullptr};
    PyObject* dll = Py_None;
    int isolated = 0;
    PyObject *timeout = nullptr, *process_timeout = nullptr;
    IsolatedLimits limits;
    Ref path;
    // dll is optional and may be positional; what follows the $ is keyword-only. Limits and path
    // are checked in the same condition, so nothing is loaded unless all the arguments are good.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O$pOO:VstPlugin", const_cast<char**>(kwlist), &dll, &isolated,
                                     &timeout, &process_timeout) ||
        !isolated_limits(timeout, process_timeout, &limits) || !path_to_bytes(dll, path))
        return -1;
    auto* self = as_plugin(o);
    // __init__ can be called again on a live object. Calls inside the old plug-in, or waiting for
    // it, would lose the instance under them.
    if (self->users > 0) {
        PyErr_SetString(PyExc_Exception, "VstPlugin.__init__: the plug-in is in use on another thread");
        return -1;
    }
    std::unique_ptr<VstInstance> instance;
    const char* error = nullptr;
    std::string detail;
    VstInt32 told = 0;
    const char* cpath = PyBytes_AS_STRING(path.get());
    Ref load_error = none();
    std::string failure;
    // Either loader yields an AEffect, so the rest of the class does not care whether the plug-in
    // runs in this process. told is filled in by the loader and handed to the instance.
    AEffect* effect = isolated ? isolated_load(cpath, limits, &error, &told, &detail, &failure)
                               : vst_plugin(cpath, &error, &told, &detail);
    if (effect) {
        // nothrow, so that lack of memory becomes a MemoryError here and no C++ exception passes
        // through the interpreter.
        instance.reset(new (std::nothrow) VstInstance(effect, told));
        if (!instance) {
            isolated_release(effect);
            PyErr_NoMemory();
            return -1;
        }
    } else if (error) {
        // Part of the module's output, which scripts and tests read: not a debugging leftover.
        native_printf("After calling vst_plugin dll=%s err=%s\n", cpath, error);
        load_error = Ref::steal(load_error_text(error, detail));
        if (!load_error) return -1;
    }
    const bool failed = !effect && !error;  // an isolated plug-in's process failed: its exception is raised
    {
        // Engaged only on the path that ends in -1, where an exception is already pending. The
        // text decoding and the closing of the earlier plug-in run while it is set aside, and it
        // has to be there again when the function returns.
        std::optional<KeptError> kept;
        if (failed) {
            kept.emplace();
            load_error = Ref::steal(
                PyUnicode_DecodeUTF8(failure.data(), static_cast<Py_ssize_t>(failure.size()), "replace"));
            // The failure text is only an extra for later messages, so when it cannot be made None
            // takes its place and the pending exception remains the one reported.
            if (!load_error) load_error = none();
        }
        // A further construction replaces the instance; the earlier plug-in is closed
        // (its library stays loaded).
        release_plugin(o);
        // Null when nothing was loaded. The earlier plug-in is gone by now in that case too, so a
        // failed second construction does not leave the first plug-in playing.
        self->instance = instance.release();
        // Set only for an isolated plug-in, because release_plugin hands it to isolated_release
        // after the instance is deleted.
        self->proxy = isolated ? effect : nullptr;
        set_field(self->load_error, std::move(load_error));
        set_field(self->dll, Ref::borrow(dll));
        // Switched on after each construction that gets this far, whatever set_enable said before
        // and whether or not a plug-in was loaded.
        self->enabled = 1;
    }
    return failed ? -1 : 0;
}

int obj_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = as_plugin(o);
    // dll is whatever object the caller passed as the path, so it can be part of a reference
    // cycle. load_error is a str or None, which cannot.
    Py_VISIT(self->dll);
    return audiobase_traverse(&self->base, visit, arg);
}

int obj_clear(PyObject* o) {
    auto* self = as_plugin(o);
    // Set to None, not null, so that name() and require_effect still work on an object the garbage
    // collector has cleared but something can still reach.
    set_field(self->dll, none());
    set_field(self->load_error, none());
    return audiobase_clear(&self->base);
}

// ---- questions without arguments

typedef PyObject* (*Answer)(AEffect*);

// The answer is a template parameter, so each question becomes a plain function of its own that
// the method table can point to. The answer runs with the instance's lock held and may call the
// plug-in freely.
template <Answer answer>
PyObject* ask(PyObject* self, const char* fullname) {
    // e stays valid across the wait in PluginCall, since a counted user keeps the instance from
    // being replaced. If it was closed meanwhile the call is false and e is not used.
    AEffect* e = require_effect(self, fullname);
    if (!e) return nullptr;
    PluginCall call(self, fullname);
    return call ? answer(e) : nullptr;
}

// The plug-in answers with its version as a number: 2400 gives 1, while 1 or an unanswered 0 gives
// 0.
PyObject* answer_is_vst2(AEffect* e) { return yes_no(e->dispatcher(e, effGetVstVersion, 0, 0, nullptr, 0) >= 2); }
// The mask leaves the flag's own bit, not 1, and the conversion to bool makes it 1.
PyObject* answer_is_synth(AEffect* e) { return yes_no(e->flags & effFlagsIsSynth); }
PyObject* answer_receive_midi(AEffect* e) { return yes_no(vst_can_do(e, "receiveVstMidiEvent")); }
PyObject* answer_send_midi(AEffect* e) { return yes_no(vst_can_do(e, "sendVstMidiEvent")); }
PyObject* answer_program_names(AEffect* e) { return yes_no(vst_can_do(e, "midiProgramNames")); }
PyObject* answer_num_categories(AEffect* e) {
    return PyLong_FromSsize_t(e->dispatcher(e, effGetNumProgramCategories, 0, 0, nullptr, 0));
}
// A plug-in that gives no product string yields "NA", so the caller gets a str in either case.
PyObject* answer_product_string(AEffect* e) {
    VstText text;
    if (!vst_get_text(e, effGetProductString, 0, 0, text)) return PyUnicode_FromString("NA");
    return text_from_buffer(text, sizeof text);
}
// This count and the three below are fields of the AEffect, read without a dispatcher call. They
// still go through ask, so they have the same lock and the same error when no plug-in is loaded.
PyObject* answer_num_programs(AEffect* e) { return PyLong_FromLong(e->numPrograms); }
PyObject* answer_num_params(AEffect* e) { return PyLong_FromLong(e->numParams); }
PyObject* answer_num_inputs(AEffect* e) { return PyLong_FromLong(e->numInputs); }
PyObject* answer_num_outputs(AEffect* e) { return PyLong_FromLong(e->numOutputs); }

// ---- questions about one parameter, by index

typedef PyObject* (*ParamAnswer)(AEffect*, int index);

// Shared by the methods that take just a parameter index: argument, loaded plug-in and range are
// checked in that order, and only then is the lock waited for. A wrong index thus fails at once,
// even while another thread is rendering.
template <ParamAnswer answer>
PyObject* ask_param(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname) {
    static const char* kwlist[] = {"index", nullptr};
    char format[64];
    // The name after the colon is what Python puts in its own argument errors. For get_param the
    // format becomes "O&:get_param".
    std::snprintf(format, sizeof format, "O&:%s", vstplugin_method(fullname));
    IntArg index;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kwlist), IntArg::convert, &index) ||
        !index.checked())
        return nullptr;
    AEffect* e = require_effect(self, fullname);
    if (!e || !check_param_index(e, index.value, fullname)) return nullptr;
    PluginCall call(self, fullname);
    return call ? answer(e, index.value) : nullptr;
}

PyObject* answer_param(AEffect* e, int index) {
    // A plug-in may leave getParameter null, in which case every parameter reads 0.0.
    return PyFloat_FromDouble(e->getParameter ? e->getParameter(e, index) : 0.0f);
}
// The opcode picks the text: name, label and display share this one function. Whether the plug-in
// answered is not looked at, so the result is what vst_get_text leaves in the buffer.
template <VstInt32 opcode>
PyObject* answer_param_text(AEffect* e, int index) {
    VstText text;
    vst_get_text(e, opcode, index, 0, text);
    return text_from_buffer(text, sizeof text);
}

// ---- the rest, one function each

PyObject* VstPlugin_name(PyObject* self) { return Ref::borrow(as_plugin(self)->dll).release(); }

// Gives back the int that was set, not 0 or 1: after set_enable(2) this returns 2.
PyObject* VstPlugin_get_enable(PyObject* self) { return PyLong_FromLong(as_plugin(self)->enabled); }

PyObject* VstPlugin_set_enable(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"enable", nullptr};
    IntArg enable;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&:set_enable", const_cast<char**>(kwlist), IntArg::convert,
                                     &enable) ||
        !enable.checked())
        return nullptr;
    // Takes no instance lock: the value is read anew for each vst_process call, so a change
    // applies from the next block. It works with no plug-in loaded too.
    as_plugin(self)->enabled = enable.value;
    return new_none();
}

// The note goes through the instance, not the bare AEffect, and is consumed by the next processing
// call. All four values are checked before dur, a long, is narrowed to VstInt32.
PyObject* VstPlugin_send_midi(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname) {
    static const char* kwlist[] = {"chan", "pitch", "dur", "veloff", nullptr};
    int chan = 0, pitch = 0, veloff = 0;
    long dur = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "iili:send_midi", const_cast<char**>(kwlist), &chan, &pitch, &dur,
                                     &veloff) ||
        !check_midi_note(chan, pitch, dur, veloff, fullname) || !require_effect(self, fullname))
        return nullptr;
    PluginCall call(self, fullname);
    if (!call) return nullptr;
    vst_send_midi(*as_plugin(self)->instance, chan, pitch, static_cast<VstInt32>(dur), veloff);
    return PyLong_FromLong(0);
}

PyObject* VstPlugin_set_program(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname) {
    static const char* kwlist[] = {"value", nullptr};
    int value = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "i:set_program", const_cast<char**>(kwlist), &value))
        return nullptr;
    AEffect* e = require_effect(self, fullname);
    if (!e || !check_program_index(e, value, fullname)) return nullptr;
    PluginCall call(self, fullname);
    if (!call) return nullptr;
    // The result of vst_set_program is passed on to Python as an int.
    return PyLong_FromLong(vst_set_program(e, value));
}

PyObject* VstPlugin_set_param(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname) {
    static const char* kwlist[] = {"index", "f", nullptr};
    IntArg index;
    PyObject* f_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&O:set_param", const_cast<char**>(kwlist), IntArg::convert,
                                     &index, &f_obj) ||
        !index.checked())
        return nullptr;
    // Converted by hand to double, so the value is range-checked before it is narrowed to float.
    // PyFloat_AsDouble reports failure as -1.0, which could also be a real argument, hence the
    // PyErr_Occurred test.
    const double f = PyFloat_AsDouble(f_obj);
    if ((f == -1.0 && PyErr_Occurred()) || !check_param_value(f, fullname)) return nullptr;
    AEffect* e = require_effect(self, fullname);
    if (!e || !check_param_index(e, index.value, fullname)) return nullptr;
    PluginCall call(self, fullname);
    if (!call) return nullptr;
    // A plug-in without setParameter ignores the value and the method still returns 0.
    if (e->setParameter) e->setParameter(e, index.value, static_cast<float>(f));
    return PyLong_FromLong(0);
}

PyObject* VstPlugin_program_name(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname) {
    static const char* kwlist[] = {"index", "category", nullptr};
    IntArg index, category;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&O&:program_name", const_cast<char**>(kwlist), IntArg::convert,
                                     &index, IntArg::convert, &category) ||
        !index.checked() || !category.checked())
        return nullptr;
    AEffect* e = require_effect(self, fullname);
    if (!e || !check_program_index(e, index.value, fullname)) return nullptr;
    PluginCall call(self, fullname);
    if (!call) return nullptr;
    VstText text;
    // Only the program index is range-checked. The category goes to the plug-in as the caller gave
    // it.
    vst_get_text(e, effGetProgramNameIndexed, index.value, category.value, text);
    return text_from_buffer(text, sizeof text);
}

// Returns the record's maxInteger, not a yes or no. -1 means the plug-in does not answer the
// question, -2 that it answered without setting the field, and other values are the plug-in's own.
PyObject* VstPlugin_param_properties_isswitch(PyObject* self, PyObject* args, PyObject* kwds,
                                              const char* fullname) {
    static const char* kwlist[] = {"index", nullptr};
    int index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "i:param_properties_isswitch", const_cast<char**>(kwlist), &index))
        return nullptr;
    AEffect* e = require_effect(self, fullname);
    if (!e || !check_param_index(e, index, fullname)) return nullptr;
    PluginCall call(self, fullname);
    if (!call) return nullptr;
    // maxInteger stays -2 when the plug-in answers without filling the record in.
    VstParameterProperties props{};
    props.maxInteger = -2;
    if (!e->dispatcher(e, effGetParameterProperties, index, 0, &props, 0)) return PyLong_FromLong(-1);
    return PyLong_FromLong(props.maxInteger);
}

// Full names for the traceback entries that SONDREL_FAIL adds. The native path in grab calls no
// Python method, so it names the steps itself and a failure reads as if _grabdata had called
// _collectdata and _process.
constexpr char kGrabdata[] = "sondrel.VstPlugin._grabdata";
constexpr char kProcess[] = "sondrel.VstPlugin._process";
constexpr char kCollect[] = "sondrel._audiobase._collectdata";

// Frames for the plug-in: never past any of the arrays.
VstInt32 frames_within(Py_ssize_t in, Py_ssize_t out, Py_ssize_t out2) {
    // The smallest of the three sizes, so 512 in and two outputs of 500 give 500. INT_MAX joins
    // the comparison because the plug-in takes a 32-bit count, and the cast would go wrong above
    // it.
    return static_cast<VstInt32>(std::min({in, out, out2, static_cast<Py_ssize_t>(INT_MAX)}));
}

// _grabdata through Python-level calls of _collectdata and _process, either of
// which a subclass may have replaced.
PyObject* grabdata_by_name(PyObject* self, PyObject* leng) {
    // leng is handed on as the caller's own object, so that a replaced _collectdata sees exactly
    // what was passed. It is turned into a number only afterwards, for the sizes of the output
    // arrays.
    Ref input = Ref::steal(PyObject_CallMethod(self, "_collectdata", "O", leng));
    if (!input) return nullptr;
    Py_ssize_t n = PyNumber_AsSsize_t(leng, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    Ref out = Ref::steal(new_float_array(n));
    Ref out2 = Ref::steal(out ? new_float_array(n) : nullptr);
    if (!out2) return nullptr;
    Ref done = Ref::steal(PyObject_CallMethod(self, "_process", "OOO", input.get(), out.get(), out2.get()));
    // The result of _process counts only as success or failure, because the samples were written
    // into out. The second output is dropped here.
    return done ? out.release() : nullptr;
}

// The whole pull of a VstPlugin whose _collectdata and _process are the
// module's own: the output is written once, and the second output, which
// nobody sees, is never made. A failure of the processing adds the entry of
// _process; the caller adds the one of _grabdata.
PyObject* grab(PyObject* self, Py_ssize_t leng) {
    // Checked before the input is pulled, as a pull moves the input chain forward and those values
    // would be lost if there were no plug-in to take them.
    if (!require_effect(self, kGrabdata)) return nullptr;
    auto* plugin = as_plugin(self);
    Ref input = Ref::steal(audiobase_collect(&plugin->base, leng));
    // The array's memory is not cleared, so each value has to be written below: the first frames
    // by the plug-in, the rest by the memset.
    Ref out = Ref::steal(input ? new_unfilled_float_array(leng) : nullptr);
    if (!out) return nullptr;
    FloatBuffer in, o;
    // The input chain may have replaced the plug-in meanwhile: asked again.
    if (!in.acquire(input.get(), "inarr", false) || !o.acquire(out.get(), "outarr", true) ||
        !require_effect(self, kProcess))
        return SONDREL_FAIL(kProcess);
    // The output is new: the plug-in writes straight into it, and what the input
    // did not reach is silence.
    const VstInt32 frames = frames_within(in.size(), o.size(), o.size());
    bool done;
    {
        // The block ends the PluginCall, and with it the lock, before any failure is reported.
        PluginCall call(self, kProcess);
        if (!call) return SONDREL_FAIL(kProcess);
        done = vst_process(*plugin->instance, in.data(), o.data(), nullptr, frames, plugin->enabled,
                           VstOutputs::kReplace);
    }
    if (!done) {
        PyErr_NoMemory();
        return SONDREL_FAIL(kProcess);
    }
    if (isolated_failed(self, "_process")) return nullptr;
    // If 512 values are asked for and the input gives 500, the last 12 are zeroed here. Without
    // this they would be whatever was in the memory before.
    std::memset(o.data() + frames, 0, static_cast<std::size_t>(o.size() - frames) * sizeof(float));
    return out.release();
}

PyObject* VstPlugin_grabdata(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"leng", nullptr};
    PyObject* leng = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_grabdata", const_cast<char**>(kwlist), &leng)) return nullptr;
    // Checked first, so a failing call does not move the input on.
    if (!require_effect(self, kGrabdata)) return nullptr;
    // The type has to match exactly. A subclass takes the way by name even if it overrides
    // nothing, since that is the way that honours an override of _collectdata or _process.
    if (Py_TYPE(self) != &VstPluginType) return grabdata_by_name(self, leng);
    // leng as _collectdata would take it.
    Ref index = Ref::steal(PyNumber_Index(leng));
    Py_ssize_t n = index ? PyLong_AsSsize_t(index.get()) : -1;
    // -1 is also what a leng of -1 converts to, so only a pending exception counts as failure. The
    // entry names _collectdata, the method that would have refused the value on the way by name.
    if (n == -1 && PyErr_Occurred()) return SONDREL_FAIL(kCollect);
    return grab(self, n);
}

// This is the Python method _process, one block of the pull chain with the caller's own output
// arrays. The Python method process is VstPlugin_process_audio below.
PyObject* VstPlugin_process(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname) {
    static const char* kwlist[] = {"inarr", "outarr", "outarr2", nullptr};
    PyObject *inarr = nullptr, *outarr = nullptr, *outarr2 = nullptr;
    FloatBuffer in, out, out2;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO:_process", const_cast<char**>(kwlist), &inarr, &outarr,
                                     &outarr2) ||
        !in.acquire(inarr, "inarr", false) || !out.acquire(outarr, "outarr", true) ||
        !out2.acquire(outarr2, "outarr2", true) || !require_effect(self, fullname))
        return nullptr;
    auto* plugin = as_plugin(self);
    bool done;
    {
        PluginCall call(self, fullname);
        if (!call) return nullptr;
        done = vst_process(*plugin->instance, in.data(), out.data(), out2.data(),
                           frames_within(in.size(), out.size(), out2.size()), plugin->enabled);
    }
    if (!done) return PyErr_NoMemory();
    return new_none();
}

// ---- whole recordings

// The events of `midi` (None: none), each checked: ValueError naming the first bad one.
bool parse_midi(PyObject* midi, Py_ssize_t frames, std::vector<VstTimedEvent>& out) {
    if (midi == Py_None) return true;
    // Accepts any iterable, a generator included, by making a list of it. Something that cannot be
    // iterated gives a TypeError with this text.
    Ref seq = Ref::steal(
        PySequence_Fast(midi, "VstPlugin.process: midi must be a sequence of (frame, bytes) pairs"));
    if (!seq) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    try {
        // Room for every event is taken at once, so memory can run out here, where it is caught,
        // and the push_back below does not have to grow the vector.
        out.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        // A pair is a tuple or a list of two.
        if (!(PyTuple_Check(item) || PyList_Check(item)) || PySequence_Fast_GET_SIZE(item) != 2) {
            PyErr_Format(PyExc_ValueError, "VstPlugin.process: MIDI event %zd is not a (frame, bytes) pair", i);
            return false;
        }
        PyObject* frame_obj = PySequence_Fast_GET_ITEM(item, 0);
        PyObject* message = PySequence_Fast_GET_ITEM(item, 1);
        if (!PyIndex_Check(frame_obj)) {
            PyErr_Format(PyExc_ValueError, "VstPlugin.process: MIDI event %zd: frame is not an int (got %s)", i,
                         Py_TYPE(frame_obj)->tp_name);
            return false;
        }
        // Past the range of Py_ssize_t counts as outside too.
        const Py_ssize_t frame = PyNumber_AsSsize_t(frame_obj, nullptr);
        if (frame == -1 && PyErr_Occurred()) return false;
        // The caller has limited frames to INT_MAX before this runs, so a frame that passes also
        // fits the cast to VstInt32 below.
        if (frame < 0 || frame >= frames) {
            PyErr_Format(PyExc_ValueError, "VstPlugin.process: MIDI event %zd: frame %zd is outside 0..%zd", i,
                         frame, frames - 1);
            return false;
        }
        if (!PyBytes_Check(message) && !PyByteArray_Check(message)) {
            PyErr_Format(PyExc_ValueError, "VstPlugin.process: MIDI event %zd: message is not bytes (got %s)", i,
                         Py_TYPE(message)->tp_name);
            return false;
        }
        const bool is_bytes = PyBytes_Check(message);
        const Py_ssize_t size = is_bytes ? PyBytes_GET_SIZE(message) : PyByteArray_GET_SIZE(message);
        // VstTimedEvent has room for three bytes, so this limit is also what keeps the memcpy
        // below within its array.
        if (size < 1 || size > 3) {
            PyErr_Format(PyExc_ValueError,
                         "VstPlugin.process: MIDI event %zd: a short message is 1 to 3 bytes, this one is %zd", i,
                         size);
            return false;
        }
        const char* data = is_bytes ? PyBytes_AS_STRING(message) : PyByteArray_AS_STRING(message);
        // Bytes the message does not have stay 0. The pair (100, b"\xc0\x05") becomes frame 100,
        // size 2, data c0 05 00.
        VstTimedEvent event = {static_cast<VstInt32>(frame), static_cast<unsigned char>(size), {0, 0, 0}};
        std::memcpy(event.data, data, static_cast<std::size_t>(size));
        out.push_back(event);
    }
    return true;
}

// Runs a whole recording at once: it checks everything with the interpreter lock held, makes the
// result array and one pointer per channel, then lets vst_render work with the lock released.
// vst_render touches no Python, which is what allows that. The enabled field is not consulted.
PyObject* VstPlugin_process_audio(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname) {
    static const char* kwlist[] = {"audio", "midi", nullptr};
    PyObject *audio_obj = nullptr, *midi = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:process", const_cast<char**>(kwlist), &audio_obj, &midi))
        return nullptr;
    FloatBuffer audio;
    if (!audio.acquire(audio_obj, "audio", false, true)) return nullptr;
    AEffect* e = require_effect(self, fullname);
    if (!e) return nullptr;
    const Py_ssize_t channels = audio.channels(), frames = audio.frames();
    const VstInt32 takes = vst_channels(e->numInputs), gives = vst_channels(e->numOutputs);
    // Too many channels is an error, too few is not: vst_render feeds silence to the inputs past
    // those given.
    if (channels > takes) {
        PyErr_Format(PyExc_ValueError, "VstPlugin.process: audio has %zd channels, the plug-in takes %d", channels,
                     takes);
        return nullptr;
    }
    if (frames > INT_MAX) {
        PyErr_Format(PyExc_ValueError, "VstPlugin.process: audio has %zd frames, at most %d are taken at once",
                     frames, INT_MAX);
        return nullptr;
    }
    std::vector<VstTimedEvent> events;
    if (!parse_midi(midi, frames, events)) return nullptr;
    // Asked before the result array is made. vst_render makes the same test, but answers with a
    // code instead of an exception.
    if (!vst_drivable(e)) {
        PyErr_SetString(PyExc_Exception, "VstPlugin.process: the plug-in has no processing the host can call");
        return nullptr;
    }
    Ref result = Ref::steal(new_float_frames(gives, frames));
    if (!result) return nullptr;
    FloatBuffer out;
    if (!out.acquire(result.get(), "result", true, true)) return nullptr;
    std::vector<const float*> inputs;
    std::vector<float*> outputs;
    try {
        // The channels lie one after another, so for 2 channels of 1000 frames the second starts
        // at value 1000. The pointers lead into the arrays' own memory, and both buffers stay
        // acquired until the render is over.
        for (Py_ssize_t c = 0; c < channels; ++c) inputs.push_back(audio.data() + c * frames);
        for (VstInt32 c = 0; c < gives; ++c) outputs.push_back(out.data() + c * frames);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // Written by the lambda while the interpreter lock is released and read only after
    // run_released has returned.
    RenderResult rendered = RenderResult::ok;
    if (!run_released(self, fullname, [&](VstInstance& instance) {
            rendered = vst_render(instance, inputs.data(), static_cast<VstInt32>(channels), outputs.data(),
                                  static_cast<VstInt32>(frames), events.data(), events.size());
        }))
        return nullptr;
    if (rendered == RenderResult::no_memory) {
        return PyErr_NoMemory();
    }
    // The buffer is given back before the array goes to the caller, who then gets it with no hold
    // left on it.
    out.release();
    return result.release();
}

// ---- state and presets

// Runs a state operation with the interpreter lock released; false with the
// exception set if the plug-in was closed meanwhile or memory ran out.
template <class Work>
bool run_state(PyObject* self, const char* fullname, Work&& work) {
    // A flag, because the exception cannot be raised where the memory runs out: the interpreter
    // lock is not held there. Catching it inside the lambda also lets run_released finish its
    // bookkeeping.
    bool enough = true;
    if (!run_released(self, fullname, [&](VstInstance& instance) {
            try {
                work(instance.effect());
            } catch (const std::bad_alloc&) {
                enough = false;
            }
        }))
        return false;
    if (!enough) PyErr_NoMemory();
    return enough;
}

PyObject* VstPlugin_get_state(PyObject* self, const char* fullname) {
    Bytes state;
    // The state is collected into a C++ buffer first. A Python bytes object can be made only once
    // the interpreter lock is held again, so the state is copied a second time below.
    if (!require_effect(self, fullname) ||
        !run_state(self, fullname, [&](AEffect* e) { state = vst_get_state(e); }))
        return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(state.data()),
                                     static_cast<Py_ssize_t>(state.size()));
}

PyObject* VstPlugin_set_state(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname) {
    static const char* kwlist[] = {"data", nullptr};
    Py_buffer view;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "y*:set_state", const_cast<char**>(kwlist), &view)) return nullptr;
    Bytes data;
    try {
        const auto* p = static_cast<const unsigned char*>(view.buf);
        // Copied because the caller's buffer may be a writable one, such as a bytearray, which
        // other threads could change while the state is being restored without the interpreter
        // lock.
        data.assign(p, p + view.len);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    // Reached whether or not the copy worked, so the caller's object does not stay locked. The
    // test on the next line then finds the MemoryError, if there is one.
    PyBuffer_Release(&view);
    if (PyErr_Occurred() || !require_effect(self, fullname)) return nullptr;
    std::string error;
    if (!run_state(self, fullname, [&](AEffect* e) { error = vst_set_state(e, data); })) return nullptr;
    // vst_set_state reports by text: an empty string is success, anything else becomes the message
    // of the ValueError.
    if (!error.empty()) {
        PyErr_Format(PyExc_ValueError, "VstPlugin.set_state: %s", error.c_str());
        return nullptr;
    }
    return new_none();
}

// The path argument of the preset methods, as bytes and as text for messages.
bool preset_path(PyObject* args, PyObject* kwds, const char* format, Ref& path, Ref& shown) {
    static const char* kwlist[] = {"path", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(kwlist), &obj) ||
        !path_to_bytes(obj, path))
        return false;
    // Decoded as Python decodes file names, so a name that is not valid text can still be shown in
    // a message. For the file itself the bytes in path are used.
    shown = Ref::steal(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(path.get())));
    return static_cast<bool>(shown);
}

// Compares the end of the path without regard to case. "Lead.FXP" has 8 characters and the suffix
// 4, so the text from position 4 is compared. The length test comes first, as a shorter path would
// give a pointer before its start.
bool has_suffix(const char* path, const char* suffix) {
    const std::size_t n = std::strlen(path), k = std::strlen(suffix);
    return n >= k && strcasecmp(path + n - k, suffix) == 0;
}

// The suffix alone decides between one program and the whole bank, and any other name is refused
// before the plug-in is asked for anything.
PyObject* VstPlugin_save_preset(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname) {
    Ref path, shown;
    if (!preset_path(args, kwds, "O:save_preset", path, shown)) return nullptr;
    const char* cpath = PyBytes_AS_STRING(path.get());
    const bool bank = has_suffix(cpath, ".fxb");
    if (!bank && !has_suffix(cpath, ".fxp")) {
        PyErr_Format(PyExc_ValueError, "VstPlugin.save_preset: %U: name a .fxp (program) or .fxb (bank) file",
                     shown.get());
        return nullptr;
    }
    if (!require_effect(self, fullname)) return nullptr;
    Bytes file;
    if (!run_state(self, fullname, [&](AEffect* e) { file = bank ? vst_bank_file(e) : vst_program_file(e); }))
        return nullptr;
    // The file's content is complete in memory by now, so a plug-in closed or memory exhausted
    // while it was made leaves the disk untouched. The instance's lock is already free during the
    // writing.
    if (!vst_write_file(cpath, file)) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.get());
        return nullptr;
    }
    return new_none();
}

// Reads the whole file first and takes the instance's lock only to apply it, so a slow disk does
// not hold up other calls of the plug-in. The suffix plays no part here: vst_load_preset is given
// the content alone.
PyObject* VstPlugin_load_preset(PyObject* self, PyObject* args, PyObject* kwds, const char* fullname) {
    Ref path, shown;
    if (!preset_path(args, kwds, "O:load_preset", path, shown) || !require_effect(self, fullname)) return nullptr;
    Bytes file;
    bool read = false;
    const char* cpath = PyBytes_AS_STRING(path.get());
    without_interpreter_lock([&] {
        try {
            read = vst_read_file(cpath, file);
        } catch (const std::bad_alloc&) {
            // Gives the failed read an errno, so lack of memory takes the same way out below as a
            // file error and is raised as an OSError with the path.
            errno = ENOMEM;
        }
    });
    if (!read) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.get());
        return nullptr;
    }
    std::string error;
    if (!run_state(self, fullname, [&](AEffect* e) { error = vst_load_preset(e, file); })) return nullptr;
    if (!error.empty()) {
        PyErr_Format(PyExc_Exception, "VstPlugin.load_preset: %U: %s", shown.get(), error.c_str());
        return nullptr;
    }
    return new_none();
}

const char class_doc[] = SONDREL_SIGNATURE("VstPlugin(dll, *, isolated=False, timeout=None, process_timeout=None)")
    "This class represents a VST plugin, and has methods for\n"
    "most of the interfaces to a VST plugin.\n"
    "\n"
    "- dll (filename of VST plugin DLL to load)\n";

// A method that names itself in its messages ("VstPlugin.set_param: no plug-in
// loaded"): listed by its name alone, and handed its qualified name.
#define VSTPLUGIN_METHOD(name, fn, doc)                                                                            \
    SONDREL_METHOD("sondrel.VstPlugin." name,                                                                      \
                   ([](PyObject* s, PyObject* a, PyObject* k) { return fn(s, a, k, "sondrel.VstPlugin." name); }), \
                   doc)
// The lambda captures nothing and so converts to the plain function pointer a method table needs.
// name is joined to the prefix at compile time, so it has to be a string literal.
#define VSTPLUGIN_NOARGS_METHOD(name, fn, doc)       \
    SONDREL_NOARGS_METHOD("sondrel.VstPlugin." name, \
                          ([](PyObject* s) { return fn(s, "sondrel.VstPlugin." name); }), doc)
// A question without arguments, answered by the plug-in.
#define VSTPLUGIN_QUESTION(name, answer) \
    VSTPLUGIN_NOARGS_METHOD(name, ask<answer>, SONDREL_SIGNATURE(name "($self, /)"))

// The names a script sees. Those that begin with an underscore are the pull chain's.
// SONDREL_METHODS_END has to stay last, because the table carries no count and is read up to its
// end entry.
PyMethodDef obj_methods[] = {
    SONDREL_BARE_METHOD("sondrel.VstPlugin.name", VstPlugin_name),
    VSTPLUGIN_QUESTION("is_vst2", answer_is_vst2),
    VSTPLUGIN_QUESTION("is_synth", answer_is_synth),
    VSTPLUGIN_QUESTION("can_receive_midi", answer_receive_midi),
    VSTPLUGIN_QUESTION("can_send_midi", answer_send_midi),
    VSTPLUGIN_QUESTION("num_categories", answer_num_categories),
    VSTPLUGIN_QUESTION("can_midi_program_names", answer_program_names),
    VSTPLUGIN_METHOD("send_midi", VstPlugin_send_midi,
                     SONDREL_SIGNATURE("send_midi($self, /, chan, pitch, dur, veloff)")),
    VSTPLUGIN_METHOD("set_program", VstPlugin_set_program, SONDREL_SIGNATURE("set_program($self, /, value)")),
    SONDREL_METHOD("sondrel.VstPlugin.set_enable", VstPlugin_set_enable,
                   SONDREL_SIGNATURE("set_enable($self, /, enable)")),
    SONDREL_BARE_METHOD("sondrel.VstPlugin.get_enable", VstPlugin_get_enable),
    VSTPLUGIN_METHOD("set_param", VstPlugin_set_param, SONDREL_SIGNATURE("set_param($self, /, index, f)")),
    VSTPLUGIN_METHOD("get_param", ask_param<answer_param>, SONDREL_SIGNATURE("get_param($self, /, index)")),
    VSTPLUGIN_METHOD("program_name", VstPlugin_program_name,
                     SONDREL_SIGNATURE("program_name($self, /, index, category)")),
    VSTPLUGIN_METHOD("param_name", ask_param<answer_param_text<effGetParamName>>,
                     SONDREL_SIGNATURE("param_name($self, /, index)")),
    VSTPLUGIN_METHOD("param_properties_isswitch", VstPlugin_param_properties_isswitch,
                     SONDREL_SIGNATURE("param_properties_isswitch($self, /, index)")),
    VSTPLUGIN_METHOD("param_label", ask_param<answer_param_text<effGetParamLabel>>,
                     SONDREL_SIGNATURE("param_label($self, /, index)")),
    VSTPLUGIN_METHOD("param_display", ask_param<answer_param_text<effGetParamDisplay>>,
                     SONDREL_SIGNATURE("param_display($self, /, index)")),
    VSTPLUGIN_QUESTION("product_string", answer_product_string),
    VSTPLUGIN_QUESTION("num_programs", answer_num_programs),
    VSTPLUGIN_QUESTION("num_params", answer_num_params),
    VSTPLUGIN_QUESTION("num_inputs", answer_num_inputs),
    VSTPLUGIN_QUESTION("num_outputs", answer_num_outputs),
    SONDREL_METHOD("sondrel.VstPlugin._grabdata", VstPlugin_grabdata,
                   SONDREL_SIGNATURE("_grabdata($self, /, leng)") "Collect and process the next 'leng' values "
                                                                  "from\nthe input of this plugin."),
    VSTPLUGIN_METHOD("_process", VstPlugin_process,
                     SONDREL_SIGNATURE("_process($self, /, inarr, outarr, outarr2)") "Call the VST plugin's "
                                                                                     "process method to process "
                                                                                     "data."),
    VSTPLUGIN_METHOD("process", VstPlugin_process_audio,
                     SONDREL_SIGNATURE(
                         "process($self, /, audio, midi=None)") "Runs audio (float32, shape (channels, frames); "
                                                                "1-D is one channel) through the\n"
                                                                "plug-in, with midi a sequence of (frame, bytes) "
                                                                "short messages, and returns a\n"
                                                                "float32 array of shape (num_outputs(), frames). "
                                                                "The plug-in always runs:\n"
                                                                "set_enable() is the pull chain's bypass."),
    VSTPLUGIN_NOARGS_METHOD("get_state", VstPlugin_get_state,
                            SONDREL_SIGNATURE("get_state($self, /)") "The plug-in's state as bytes."),
    VSTPLUGIN_METHOD("set_state", VstPlugin_set_state,
                     SONDREL_SIGNATURE("set_state($self, /, data)") "Restores a state from get_state()."),
    VSTPLUGIN_METHOD("save_preset", VstPlugin_save_preset,
                     SONDREL_SIGNATURE("save_preset($self, /, path)") "Writes the current program (.fxp) or the "
                                                                      "bank (.fxb)."),
    VSTPLUGIN_METHOD("load_preset", VstPlugin_load_preset,
                     SONDREL_SIGNATURE("load_preset($self, /, path)") "Reads a .fxp or .fxb file."),
    SONDREL_METHODS_END,
};

// Run by the interpreter's atexit, ahead of its finalization and of the
// libraries' own destructors: every plug-in still open is closed while its
// library is whole. One kept by a script works until then.
PyObject* close_plugins_at_exit(PyObject*, PyObject*) {
    // Afterwards the objects still exist but their instances have no effect, which is the closed
    // state that require_effect and PluginCall test for.
    close_live_plugins();
    return new_none();
}

// Lives as long as the program: PyCFunction_New keeps a pointer to this record and does not copy
// it.
PyMethodDef close_plugins_def = {"_close_plugins_at_exit", close_plugins_at_exit, METH_NOARGS, nullptr};

// Borrowed, and null for a plug-in that runs in this process or when none is loaded.
AEffect* plugin_proxy(PyObject* self) { return as_plugin(self)->proxy; }

}  // namespace

// The pull for callers in C++, with no arguments to parse. It goes straight to grab and so passes
// over overrides in a subclass: self must be one whose _collectdata and _process are the module's
// own.
PyObject* vstplugin_grabdata(PyObject* self, Py_ssize_t leng) {
    PyObject* out = grab(self, leng);
    return out ? out : SONDREL_FAIL(kGrabdata);
}

// Returns false with the exception set when the hook cannot be registered. atexit keeps its own
// reference to the hook, so the local ones can go.
bool close_plugins_at_exit_register() {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref hook = Ref::steal(PyCFunction_New(&close_plugins_def, nullptr));
    if (!atexit || !hook) return false;
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    return static_cast<bool>(done);
}

// release_plugin is given twice: to make_class as the release that runs before obj_clear, and to
// isolated_guarded, which wraps the method table and reaches an object's host process through
// plugin_proxy.
PyTypeObject VstPluginType = make_class<obj_clear, release_plugin>(
    "sondrel.VstPlugin", sizeof(VstPluginObject), class_doc, &AudioBaseType,
    {obj_new, SONDREL_INIT("sondrel.VstPlugin.__init__", obj_init), obj_traverse,
     isolated_guarded(obj_methods, {plugin_proxy, release_plugin})});

}  // namespace sondrel
