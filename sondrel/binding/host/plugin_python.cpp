/*
 * Gives Plugin its behaviour as a Python object: calling it, its repr, info(), program(),
 * name-to-index lookup and the parameters attribute. Python enters a call or a repr through a type
 * slot, which looks the method up on the type and passes self explicitly. A call then ends in
 * call_process, which turns samplerate into a keyword and hands over to the object's own
 * process(). The repr and info() share one reader that copies the plug-in's facts into C++
 * storage, from which the Python objects are built afterwards.
 */
#include "binding/host/plugin_python.h"

#include <cstdio>

#include "binding/host/param_keys.h"
#include "binding/host/plugin_decl.h"
#include "binding/host/plugin_object.h"
#include "native/formats/vst2/vst2_facts.h"  // category names and unique id texts

namespace sondrel {
namespace {

// Plug-in text need not be valid UTF-8: "replace" puts U+FFFD for bad bytes, so a stray byte in a
// vendor name does not make repr or info() raise.
PyObject* text_object(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// What the plug-in says of itself, read in one call into it.
bool read_facts(PyObject* self, Method method, PluginFacts* facts, VstInt32* inputs, VstInt32* outputs) {
    if (!require_processor(self, method)) return false;
    // The lambda touches no Python object, only the caller's storage, which is to be read only
    // when this returns true.
    return run_released_allocating(self, method, [&](const PluginInstance& instance) {
        Processor& p = *instance.processor();
        *facts = p.facts();
        const ChannelLayout layout = p.layout();
        *inputs = layout.inputs;
        *outputs = layout.outputs;
    });
}

// The method the type has under name (as Python looks a special method up:
// on the type, not the instance), called on self with args and kwds.
PyObject* call_type_method(PyObject* self, const char* name, PyObject* args, PyObject* kwds) {
    // Found on the type, the method comes unbound, so self has to lead the arguments: (audio,
    // 48000) becomes (self, audio, 48000).
    Ref method = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), name));
    Ref self_first = Ref::steal(method ? PyTuple_New(PyTuple_GET_SIZE(args) + 1) : nullptr);
    if (!self_first) return nullptr;
    // PyTuple_SET_ITEM steals a reference, so each item goes in with one of its own, given up by
    // release().
    PyTuple_SET_ITEM(self_first.get(), 0, Ref::borrow(self).release());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
        PyTuple_SET_ITEM(self_first.get(), i + 1, Ref::borrow(PyTuple_GET_ITEM(args, i)).release());
    return PyObject_Call(method.get(), self_first.get(), kwds);
}

// The slot form of __repr__, through its entry in the method table (and so its guard).
PyObject* repr_slot(PyObject* self) {
    Ref none_given = Ref::steal(PyTuple_New(0));
    return none_given ? call_type_method(self, "__repr__", none_given.get(), nullptr) : nullptr;
}

// Each read of the attribute calls Parameters(self) anew; no mapping is kept here.
PyObject* parameters_getter(PyObject* self, void*) {
    Ref mapping = Ref::steal(module_global("Parameters"));
    return mapping ? PyObject_CallOneArg(mapping.get(), self) : nullptr;
}

// The null setter makes the attribute read-only, and the all-null entry ends the table. The type
// keeps a pointer to the array, so it must be static.
PyGetSetDef getset[] = {
    {"parameters", parameters_getter, nullptr,
     "The parameters as a mapping (sondrel.Parameters): by name (or name and label, where names are shared) and by "
     "index, in order.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwds) {
    return call_type_method(self, "__call__", args, kwds);
}

PyObject* Plugin_call(PyObject* self, PyObject* args, PyObject* kwds) {
    char who[64];  // "VstPlugin()": the class the object's messages name
    // A longer class name is cut to fit the buffer, which lives until call_process returns.
    std::snprintf(who, sizeof who, "%s()", as_plugin(self)->format->shown);
    return call_process(self, args, kwds, who);
}

PyObject* call_process(PyObject* self, PyObject* args, PyObject* kwds, const char* who) {
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > 2) {
        PyErr_Format(PyExc_TypeError, "%s takes audio and samplerate by position (%zd given)", who, given);
        return nullptr;
    }
    // A copy, because samplerate is added or removed below and the caller's dict must stay as it
    // was.
    Ref keywords = Ref::steal(kwds ? PyDict_Copy(kwds) : PyDict_New());
    if (!keywords) return nullptr;
    PyObject* rate = PyDict_GetItemString(keywords.get(), "samplerate");  // borrowed
    if (given == 2) {
        // The keyword counts as given even when it is None. Otherwise (audio, 48000) goes on as
        // process(audio, samplerate=48000), and (audio, None) as process(audio).
        if (rate) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument 'samplerate'", who);
            return nullptr;
        }
        rate = PyTuple_GET_ITEM(args, 1);
        if (PyDict_SetItemString(keywords.get(), "samplerate", rate) < 0) return nullptr;
    }
    // None, the default, is not passed on: process() takes its own default.
    if (rate == Py_None && PyDict_DelItemString(keywords.get(), "samplerate") < 0) return nullptr;
    // No audio given: an instrument rendered for frames= or seconds=.
    Ref audio = Ref::steal(PyTuple_GetSlice(args, 0, given ? 1 : 0));
    // Looked up on the object, so a subclass that overrides process() has its own version called.
    Ref process = Ref::steal(audio ? PyObject_GetAttrString(self, "process") : nullptr);
    return process ? PyObject_Call(process.get(), audio.get(), keywords.get()) : nullptr;
}

PyObject* Plugin_repr(PyObject* self, Method method) {
    auto* plugin = as_plugin(self);
    const char* kind = _PyType_Name(Py_TYPE(self));
    // A closed or never loaded plug-in still gets a repr, where info() and program() fail in
    // require_processor.
    if (!plugin->instance || !plugin->instance->processor())
        return PyUnicode_FromFormat("<%s %R: no plug-in loaded>", kind, plugin->dll);
    PluginFacts facts;
    VstInt32 inputs = 0, outputs = 0;
    if (!read_facts(self, method, &facts, &inputs, &outputs)) return nullptr;
    // A plug-in that answers no name of its own (Dravelin) is shown by the file it came from.
    if (facts.name.empty() && facts.product.empty())
        return PyUnicode_FromFormat("<%s %R: %s, %d in, %d out>", kind, plugin->dll, facts.format.c_str(),
                                    static_cast<int>(inputs), static_cast<int>(outputs));
    // The product stands in for a missing name here only; info() gives the name as it is, even
    // empty.
    Ref name = Ref::steal(text_object(facts.name.empty() ? facts.product : facts.name));
    Ref vendor = Ref::steal(text_object(facts.vendor));
    if (!name || !vendor) return nullptr;
    return PyUnicode_FromFormat("<%s %R by %R: %s, %d in, %d out>", kind, name.get(), vendor.get(),
                                facts.format.c_str(), static_cast<int>(inputs), static_cast<int>(outputs));
}

PyObject* Plugin_info(PyObject* self, Method method) {
    PluginFacts facts;
    VstInt32 inputs = 0, outputs = 0;
    if (!read_facts(self, method, &facts, &inputs, &outputs)) return nullptr;
    Ref name = Ref::steal(text_object(facts.name)), vendor = Ref::steal(text_object(facts.vendor));
    Ref id_text = Ref::steal(text_object(unique_id_text(facts.unique_id)));
    if (!name || !vendor || !id_text) return nullptr;
    // Each "O" takes its own reference, so the Refs can drop theirs on return. Each "L" reads a
    // long long, so version, unique_id and category must have that width.
    return Py_BuildValue("{sOsOsLsLsOsLsssssO}", "name", name.get(), "vendor", vendor.get(), "version",
                         facts.version, "unique_id", facts.unique_id, "unique_id_text", id_text.get(), "category",
                         facts.category, "category_name", category_name(facts.category), "format",
                         facts.format.c_str(), "path", as_plugin(self)->dll);
}

PyObject* Plugin_program(PyObject* self, Method method) {
    if (!require_processor(self, method)) return nullptr;
    // Stays in scope until the program number has been read.
    PluginCall call(self, method);
    return call ? PyLong_FromLong(as_plugin(self)->instance->processor()->program()) : nullptr;
}

// The steps stop at the first failure: the key is converted, then checked, and only then resolved
// against this plug-in, which writes index.
PyObject* Plugin_param_index(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    ParamKey key;
    VstInt32 index = 0;
    if (!parse<decl::Plugin::_param_index>(args, kwds, ParamKey::convert, &key) || !key.checked(method) ||
        !key.resolve(self, method, &index))
        return nullptr;
    return PyLong_FromLong(index);
}

// Has to run before PyType_Ready, which builds the attribute descriptors from tp_getset and fills
// empty slots from the base type.
void set_plugin_python_slots(PyTypeObject* type) {
    type->tp_call = call_slot;
    type->tp_repr = repr_slot;
    type->tp_getset = getset;
}

}  // namespace sondrel
