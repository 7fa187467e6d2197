// A Plugin pickles as what rebuilds it: its file, how it was loaded (isolated,
// its time and memory limits, its own rate and block size), its program and its state, so
// that the copy sounds as the original does from the same starting point.
#include "binding/host/plugin_pickle.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "binding/host/plugin_args.h"
#include "native/processor/param_value.h"
#include "binding/host/plugin_object.h"
#include "binding/host/plugin_pickle_decl.h"
#include "binding/core/registry.h"

namespace sondrel {

namespace {

bool put(PyObject* dict, const char* key, Ref value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The keywords of the format's class that load the same plug-in again the same way.
Ref load_keywords(const PluginObject* plugin) {
    Ref keywords = Ref::steal(PyDict_Check(plugin->load_keywords) ? PyDict_Copy(plugin->load_keywords)
                                                                  : PyDict_New());
    if (!keywords || !put(keywords.get(), "isolated", Ref::borrow(plugin->isolated ? Py_True : Py_False)))
        return Ref();
    if (plugin->isolated) {
        const double process_s = plugin->limits.process_s;
        if (!put(keywords.get(), "timeout", Ref::steal(PyFloat_FromDouble(plugin->limits.call_s))) ||
            !put(keywords.get(), "process_timeout",
                 process_s > 0.0 ? Ref::steal(PyFloat_FromDouble(process_s)) : none()))
            return Ref();
        const std::uint64_t memory = plugin->limits.memory_bytes;
        if (memory && !put(keywords.get(), "memory_limit", Ref::steal(PyLong_FromUnsignedLongLong(memory))))
            return Ref();
    }
    // Only what the instance was given as its own; else it follows the device where it lands.
    const Settings& settings = plugin->instance->settings();
    const float rate = settings.samplerate.load();
    const VstInt32 block = settings.blocksize.load();
    if ((rate > 0.0f && !put(keywords.get(), "samplerate", Ref::steal(PyFloat_FromDouble(rate)))) ||
        (block > 0 && !put(keywords.get(), "block_size", Ref::steal(PyLong_FromLong(block)))))
        return Ref();
    return keywords;
}

// Every parameter's value where the state is the plug-in's own chunk, which may
// keep them less exactly than the plug-in holds them (amsynth's is text); None
// where the state is the values themselves.
Ref chunk_values(PyObject* self, Method method) {
    const FormatAnswers* own = own_answers(self);
    std::vector<float> values;
    bool enough = true, holds = true;
    if (!run_released(self, method, [&](PluginInstance& instance) {
            if (own && own->state_holds_values) holds = own->state_holds_values(instance);
            if (holds) return;
            Processor& p = *instance.processor();
            try {
                values.resize(static_cast<std::size_t>(std::max<std::int32_t>(p.param_count(), 0)));
            } catch (const std::bad_alloc&) {
                enough = false;
                return;
            }
            for (std::size_t i = 0; i < values.size(); ++i) values[i] = p.get_param(static_cast<std::int32_t>(i));
        }))
        return Ref();
    if (!enough) {
        PyErr_NoMemory();
        return Ref();
    }
    if (holds) return none();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; list && i < values.size(); ++i) {
        PyObject* v = PyFloat_FromDouble(values[i]);
        if (!v) return Ref();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    return list;
}

// The current program, or None for a plug-in without programs.
Ref current_program(PyObject* self, Method method) {
    PluginCall call(self, method);
    if (!call) return Ref();
    Processor& p = *as_plugin(self)->instance->processor();
    if (p.program_count() <= 0) return none();
    return Ref::steal(PyLong_FromLong(p.program()));
}

// Selects the program as the plug-in was left, without set_program's printed lines.
bool select_program(PyObject* self, PyObject* program) {
    constexpr Method kName{decl::_rebuild_plugin::qualname};
    const long index = PyLong_AsLong(program);
    if (index == -1 && PyErr_Occurred()) return false;
    Processor* p = require_processor(self, kName);
    if (!p) return false;
    // The same file elsewhere may be another version of the plug-in.
    if (index < 0 || index >= p->program_count()) {
        PyErr_Format(PyExc_ValueError, "_rebuild_plugin: program %ld is outside the plug-in's 0..%d", index,
                     p->program_count() - 1);
        return false;
    }
    return run_released(self, kName, [&](PluginInstance& instance) {
        instance.processor()->set_program(static_cast<std::int32_t>(index));
    });
}

// The values the original held, each checked as every value given to a
// parameter is, all of them before anything is loaded: a tampered pickle is
// refused whole, with ValueError naming the first value that fails.
bool read_values(PyObject* values, std::vector<float>& wanted) {
    Ref seq = Ref::steal(PySequence_Fast(values, "_rebuild_plugin: values must be a sequence of floats"));
    if (!seq) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    try {
        wanted.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        const double v = PyFloat_AsDouble(item);
        if (v == -1.0 && PyErr_Occurred()) return false;
        if (check_param(v, false) != ParamValue::ok) {
            PyErr_Format(PyExc_ValueError,
                         "_rebuild_plugin: the value of parameter %zd is %R, not a finite 32-bit number", i, item);
            return false;
        }
        wanted.push_back(static_cast<float>(v));
    }
    return true;
}

// The values the original held, set where the chunk left one otherwise.
bool set_values(PyObject* self, const std::vector<float>& wanted) {
    constexpr Method kName{decl::_rebuild_plugin::qualname};
    return run_released(self, kName, [&](PluginInstance& instance) {
        Processor& p = *instance.processor();
        const std::size_t n = std::min(wanted.size(),
                                       static_cast<std::size_t>(std::max<std::int32_t>(p.param_count(), 0)));
        for (std::size_t i = 0; i < n; ++i) {
            const auto index = static_cast<std::int32_t>(i);
            if (p.get_param(index) != wanted[i]) p.set_param(index, wanted[i]);
        }
    });
}

}  // namespace

PyObject* Plugin_reduce(PyObject* self, Method method) {
    auto* plugin = as_plugin(self);
    if (!plugin->instance || !plugin->instance->processor()) {
        PyErr_Format(PyExc_TypeError, "cannot pickle a %s with no plug-in loaded (%R, closed or never loaded)",
                     plugin->format->shown, plugin->dll);
        return nullptr;
    }
    Ref program = current_program(self, method);
    if (!program) return nullptr;
    // A plug-in that keeps no chunk has nothing to restore.
    Ref state = Ref::steal(PyObject_CallMethod(self, "get_state", nullptr));
    if (!state) return nullptr;
    if (PyBytes_GET_SIZE(state.get()) == 0) state = none();
    Ref values = chunk_values(self, method);
    if (!values) return nullptr;
    Ref keywords = load_keywords(plugin);
    Ref rebuild = Ref::steal(keywords ? PyObject_GetAttrString(g_module, "_rebuild_plugin") : nullptr);
    if (!rebuild) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(6, reinterpret_cast<PyObject*>(Py_TYPE(self)), plugin->dll, keywords.get(),
                                       program.get(), state.get(), values.get()));
    if (!args) return nullptr;
    // A subclass's own attributes travel as pickle's usual state.
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) PyErr_Clear();
    if (dict && PyDict_Check(dict.get()) && PyDict_GET_SIZE(dict.get()) > 0)
        return PyTuple_Pack(3, rebuild.get(), args.get(), dict.get());
    return PyTuple_Pack(2, rebuild.get(), args.get());
}

PyObject* rebuild_plugin(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject *cls = nullptr, *path = nullptr, *keywords = nullptr, *program = nullptr, *state = nullptr,
             *values = Py_None;
    if (!parse<decl::_rebuild_plugin>(args, kwds, &PyType_Type, &cls, &path, &PyDict_Type, &keywords, &program,
                                      &state, &values))
        return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!PyType_IsSubtype(type, &PluginType)) {
        PyErr_Format(PyExc_TypeError, "_rebuild_plugin: %R is not Plugin or a subclass of it", cls);
        return nullptr;
    }
    std::vector<float> wanted;
    if (values != Py_None && !read_values(values, wanted)) return nullptr;
    // The class is made as unpickling makes one, without its own __init__: the
    // format its tp_new gives loads the file.
    Ref empty = Ref::steal(PyTuple_New(0));
    Ref made = Ref::steal(empty ? type->tp_new(type, empty.get(), nullptr) : nullptr);
    if (!made) return nullptr;
    const PluginFormat* format = as_plugin(made.get())->format;
    if (!format->load) {
        PyErr_Format(PyExc_TypeError,
                     "_rebuild_plugin: %R loads no plug-in file: it derives from no format's class", cls);
        return nullptr;
    }
    // The format's own error when nothing loads: the file and the loader's reason.
    Ref plugin = Ref::steal(format->load(path, keywords));
    if (plugin && Py_TYPE(plugin.get()) != type) {
        // A subclass takes the loaded instance over.
        PluginObject *from = as_plugin(plugin.get()), *to = as_plugin(made.get());
        to->instance = from->instance;
        to->proxy = from->proxy;
        to->isolated = from->isolated;
        set_field(to->load_keywords, Ref::borrow(from->load_keywords));
        to->limits = from->limits;
        to->enabled = from->enabled;
        from->instance = nullptr;
        from->proxy = nullptr;
        set_field(to->dll, Ref::borrow(from->dll));
        plugin = std::move(made);
    }
    if (!plugin) return nullptr;
    // The program first: a plug-in may load its stored values on selecting one,
    // which the state then overrides.
    if (program != Py_None && !select_program(plugin.get(), program)) return nullptr;
    if (state != Py_None) {
        Ref done = Ref::steal(PyObject_CallMethod(plugin.get(), "set_state", "O", state));
        if (!done) return nullptr;
    }
    if (values != Py_None && !set_values(plugin.get(), wanted)) return nullptr;
    return plugin.release();
}

}  // namespace sondrel
