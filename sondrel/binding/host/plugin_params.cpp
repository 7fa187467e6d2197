// Plugin's parameter methods: values and texts of one parameter, every
// parameter at once, and a value set from the text its display shows.
#include "binding/host/plugin_params.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "binding/host/param_keys.h"
#include "native/formats/vst2/vst2_params.h"
#include "native/processor/param_value.h"
#include "binding/host/plugin_args.h"
#include "native/formats/vst2/vst2_processor.h"
#include "binding/host/plugin_decl.h"
#include "binding/host/plugin_object.h"

namespace sondrel {
namespace {

typedef PyObject* (*ParamAnswer)(AEffect*, VstInt32 index);

template <typename Decl, ParamAnswer answer>
PyObject* ask_param(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    ParamKey key;
    VstInt32 index = 0;
    if (!parse<Decl>(args, kwds, ParamKey::convert, &key) || !key.checked(method) ||
        !key.resolve(self, method, &index))
        return nullptr;
    PluginCall call(self, method);
    return call ? answer(vst2_effect(*as_plugin(self)->instance), index) : nullptr;
}

PyObject* answer_param(AEffect* e, VstInt32 index) { return PyFloat_FromDouble(vst_get_parameter(e, index)); }

template <VstInt32 opcode>
PyObject* answer_param_text(AEffect* e, VstInt32 index) {
    VstText text;
    vst_get_text(e, opcode, index, 0, text);
    return text_from_buffer(text, sizeof text);
}

PyObject* answer_isswitch(AEffect* e, VstInt32 index) {
    // maxInteger stays -2 when the plug-in answers without filling the record in.
    VstParameterProperties props{};
    props.maxInteger = -2;
    if (!vst_dispatch(e, effGetParameterProperties, index, 0, &props)) return PyLong_FromLong(-1);
    return PyLong_FromLong(props.maxInteger);
}

PyObject* text_object(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace

PyObject* Plugin_set_param(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    ParamKey key;
    PyObject* f_obj = nullptr;
    int strict = 0;
    if (!parse<decl::Plugin::set_param>(args, kwds, ParamKey::convert, &key, &f_obj, &strict) ||
        !key.checked(method))
        return nullptr;
    const double f = PyFloat_AsDouble(f_obj);
    if ((f == -1.0 && PyErr_Occurred()) || !check_param_value(f, method)) return nullptr;
    if (check_param(f, strict != 0) == ParamValue::outside_unit) {
        PyErr_Format(PyExc_ValueError, "%s: parameter value %R is outside 0..1 (strict=True)", method.shown(),
                     f_obj);
        return nullptr;
    }
    VstInt32 index = 0;
    if (!key.resolve(self, method, &index)) return nullptr;
    PluginCall call(self, method);
    if (!call) return nullptr;
    vst_set_parameter(vst2_effect(*as_plugin(self)->instance), index, static_cast<float>(f));
    return PyLong_FromLong(0);
}

PyObject* Plugin_get_param(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    return ask_param<decl::Plugin::get_param, answer_param>(self, args, kwds, method);
}

PyObject* Plugin_param_name(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    return ask_param<decl::Plugin::param_name, answer_param_text<effGetParamName>>(self, args, kwds, method);
}

PyObject* Plugin_param_label(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    return ask_param<decl::Plugin::param_label, answer_param_text<effGetParamLabel>>(self, args, kwds, method);
}

PyObject* Plugin_param_display(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    return ask_param<decl::Plugin::param_display, answer_param_text<effGetParamDisplay>>(self, args, kwds, method);
}

PyObject* Plugin_param_properties_isswitch(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    ParamKey key;
    VstInt32 index = 0;
    if (!parse<decl::Plugin::param_properties_isswitch>(args, kwds, ParamKey::convert_index, &key) ||
        !key.checked(method) || !key.resolve(self, method, &index))
        return nullptr;
    PluginCall call(self, method);
    return call ? answer_isswitch(vst2_effect(*as_plugin(self)->instance), index) : nullptr;
}

PyObject* Plugin_params(PyObject* self, Method method) {
    if (!require_effect(self, method)) return nullptr;
    std::vector<ParamTexts> texts;
    if (!run_released_allocating(self, method,
                                 [&](PluginInstance& instance) { texts = vst_param_texts(vst2_effect(instance)); }))
        return nullptr;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const ParamTexts& t = texts[i];
        Ref name = Ref::steal(text_object(t.name)), label = Ref::steal(text_object(t.label)),
            display = Ref::steal(text_object(t.display));
        Ref entry = Ref::steal(name && label && display
                                   ? Py_BuildValue("{s:n,s:O,s:O,s:d,s:O}", "index", static_cast<Py_ssize_t>(i),
                                                   "name", name.get(), "label", label.get(), "value",
                                                   static_cast<double>(t.value), "display", display.get())
                                   : nullptr);
        if (!entry) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry.release());
    }
    return list.release();
}

PyObject* Plugin_set_param_text(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    ParamKey key;
    PyObject* text_obj = nullptr;
    if (!parse<decl::Plugin::set_param_text>(args, kwds, ParamKey::convert, &key, &text_obj) ||
        !key.checked(method))
        return nullptr;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(text_obj, &size);
    if (!text) return nullptr;
    if (static_cast<std::size_t>(size) >= kVstTextSize || std::strlen(text) != static_cast<std::size_t>(size)) {
        PyErr_Format(PyExc_ValueError, "%s: the text must be under %zu bytes, with no zero byte", method.shown(),
                     kVstTextSize);
        return nullptr;
    }
    VstInt32 index = 0;
    if (!key.resolve(self, method, &index)) return nullptr;
    ParamTextResult result{};
    std::string name;  // for the message when not found
    if (!run_released_allocating(self, method, [&](PluginInstance& instance) {
            result = set_param_text(*instance.processor(), index, text);
            if (result.way == ParamTextWay::not_found) name = vst_param_name(vst2_effect(instance), index);
        }))
        return nullptr;
    if (result.way == ParamTextWay::not_found) {
        Ref shown = Ref::steal(text_object(name));
        if (shown)
            PyErr_Format(PyExc_ValueError,
                         "%s: text %R not found for parameter %d (%R): the plug-in did not "
                         "take it, and none of the %d values searched shows it",
                         method.shown(), text_obj, index, shown.get(), result.searched);
        return nullptr;
    }
    return PyFloat_FromDouble(result.value);
}

}  // namespace sondrel
