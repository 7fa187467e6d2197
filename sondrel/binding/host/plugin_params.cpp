// Plugin's parameter methods: values and texts of one parameter, every
// parameter at once, and a value set from the text its display shows.
#include "binding/host/plugin_params.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding/host/param_keys.h"
#include "native/processor/param_text_search.h"
#include "native/processor/param_value.h"
#include "binding/host/plugin_args.h"
#include "binding/host/plugin_decl.h"
#include "binding/host/plugin_object.h"

namespace sondrel {
namespace {

// Bytes that are not valid UTF-8 become replacement characters, so a name in some other encoding
// does not raise. The length comes from the string, so a zero byte inside it does not cut the text
// short.
PyObject* text_object(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Runs while ask_param's PluginCall holds the plug-in's lock, so an answer must not make a
// PluginCall of its own on that plug-in: it would be refused with RuntimeError.
typedef PyObject* (*ParamAnswer)(PyObject* self, Processor&, VstInt32 index);

// The shared body of the questions about one parameter. The key is converted while the arguments
// are parsed, then checked and resolved to an index, and only then is the plug-in entered. Each
// failing step leaves its own exception set, so null is simply passed on.
template <typename Decl, ParamAnswer answer>
PyObject* ask_param(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    ParamKey key;
    VstInt32 index = 0;
    if (!parse<Decl>(args, kwds, ParamKey::convert, &key) || !key.checked(method) ||
        !key.resolve(self, method, &index))
        return nullptr;
    PluginCall call(self, method);
    // A false call has already raised why (nothing loaded, closed while waiting, or called from
    // inside itself).
    return call ? answer(self, *as_plugin(self)->instance->processor(), index) : nullptr;
}

PyObject* answer_param(PyObject*, Processor& p, VstInt32 index) { return PyFloat_FromDouble(p.get_param(index)); }

PyObject* answer_plain(PyObject*, Processor& p, VstInt32 index) {
    return PyFloat_FromDouble(p.to_plain(index, p.get_param(index)));
}

// which: 0 the name, 1 the label, 2 the display.
template <int which>
PyObject* answer_param_text(PyObject* self, Processor& p, VstInt32 index) {
    const FormatAnswers* own = own_answers(self);
    // The format's answer wins where it has one. It is asked here, inside the caller's PluginCall,
    // as FormatAnswers requires.
    if (own && own->param_text) return own->param_text(*as_plugin(self)->instance, which, index);
    if (which == 2) return text_object(p.param_display(index));
    const ParamInfo info = p.param_info(index);
    return text_object(which == 0 ? info.name : info.label);
}

// The largest of a stepped parameter's values counted from 0; -1 for a continuous one.
PyObject* answer_isswitch(PyObject* self, Processor& p, VstInt32 index) {
    const FormatAnswers* own = own_answers(self);
    if (own && own->isswitch) return own->isswitch(*as_plugin(self)->instance, index);
    const std::int32_t steps = p.param_info(index).steps;
    // 2 steps give 1 (values 0 and 1), 5 steps give 4; 0 or 1 step counts as continuous and gives
    // -1.
    return PyLong_FromLong(steps >= 2 ? steps - 1 : -1);
}

// Plain C++ copies, so they can be gathered with the interpreter lock released and turned into
// Python objects afterwards.
struct ParamTexts {
    std::string name, label, display;
    float value;
};

// Every parameter's texts and value, in index order.
std::vector<ParamTexts> param_texts(Processor& p) {
    std::vector<ParamTexts> all;
    // A negative count is taken as 0; cast to size_t it would ask reserve for an enormous size.
    const std::int32_t n = std::max<std::int32_t>(p.param_count(), 0);
    all.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        ParamInfo info = p.param_info(i);
        all.push_back(ParamTexts{std::move(info.name), std::move(info.label), p.param_display(i), p.get_param(i)});
    }
    return all;
}

}  // namespace

// The value is converted and checked before the key is resolved, so a bad value is reported before
// an unknown parameter. Success returns the int 0, unlike set_param_value, which returns None.
PyObject* Plugin_set_param(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    ParamKey key;
    PyObject* f_obj = nullptr;
    int strict = 0;
    if (!parse<decl::Plugin::set_param>(args, kwds, ParamKey::convert, &key, &f_obj, &strict) ||
        !key.checked(method))
        return nullptr;
    // May run a __float__ written in Python, so it comes before PluginCall takes the plug-in's
    // lock.
    const double f = PyFloat_AsDouble(f_obj);
    // -1.0 is both the error mark and a possible value; only a pending exception tells them apart,
    // so a given -1.0 goes on to check_param_value.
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
    // Narrowed to float: 0.1 is passed on as about 0.100000001.
    as_plugin(self)->instance->processor()->set_param(index, static_cast<float>(f));
    return PyLong_FromLong(0);
}

PyObject* Plugin_get_param(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    return ask_param<decl::Plugin::get_param, answer_param>(self, args, kwds, method);
}

PyObject* Plugin_param_value(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    return ask_param<decl::Plugin::param_value, answer_plain>(self, args, kwds, method);
}

// Takes a value in the parameter's own units. Reading the range, testing against it, converting
// and setting all happen under one PluginCall, so no other thread's PluginCall comes between them.
PyObject* Plugin_set_param_value(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    ParamKey key;
    PyObject* value_obj = nullptr;
    if (!parse<decl::Plugin::set_param_value>(args, kwds, ParamKey::convert, &key, &value_obj) ||
        !key.checked(method))
        return nullptr;
    const double value = PyFloat_AsDouble(value_obj);
    if ((value == -1.0 && PyErr_Occurred()) || !check_param_value(value, method)) return nullptr;
    VstInt32 index = 0;
    if (!key.resolve(self, method, &index)) return nullptr;
    PluginCall call(self, method);
    if (!call) return nullptr;
    Processor& p = *as_plugin(self)->instance->processor();
    // The test below is negated so that a NaN, for which both comparisons are false, lands on the
    // refusing side. With min 10 and max 0, a value of 4 passes and 12 is refused.
    const ParamInfo info = p.param_info(index);
    // A range may run downwards (a plain value falling as the normalised one rises).
    if (!(value >= std::min(info.min, info.max) && value <= std::max(info.min, info.max))) {
        // PyErr_Format has no conversion for a double, so the numbers are made into Python floats
        // for %R. If one cannot be made, its own exception stands in place of the ValueError.
        Ref given = Ref::steal(PyFloat_FromDouble(value)), name = Ref::steal(text_object(info.name)),
            lo = Ref::steal(PyFloat_FromDouble(info.min)), hi = Ref::steal(PyFloat_FromDouble(info.max));
        if (given && name && lo && hi)
            PyErr_Format(PyExc_ValueError, "%s: %R is outside %U's range %R..%R", method.shown(), given.get(),
                         name.get(), lo.get(), hi.get());
        return nullptr;
    }
    p.set_param(index, p.from_plain(index, value));
    return new_none();
}

PyObject* Plugin_param_name(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    return ask_param<decl::Plugin::param_name, answer_param_text<0>>(self, args, kwds, method);
}

PyObject* Plugin_param_label(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    return ask_param<decl::Plugin::param_label, answer_param_text<1>>(self, args, kwds, method);
}

PyObject* Plugin_param_display(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    return ask_param<decl::Plugin::param_display, answer_param_text<2>>(self, args, kwds, method);
}

// Not built on ask_param, because its key is read with ParamKey::convert_index instead of
// ParamKey::convert.
PyObject* Plugin_param_properties_isswitch(PyObject* self, PyObject* args, PyObject* kwds, Method method) {
    ParamKey key;
    VstInt32 index = 0;
    if (!parse<decl::Plugin::param_properties_isswitch>(args, kwds, ParamKey::convert_index, &key) ||
        !key.checked(method) || !key.resolve(self, method, &index))
        return nullptr;
    PluginCall call(self, method);
    return call ? answer_isswitch(self, *as_plugin(self)->instance->processor(), index) : nullptr;
}

// Works in two phases: the texts and values are copied under the plug-in's lock without the
// interpreter lock, then the list of dicts is built from the copies with the plug-in already let
// go.
PyObject* Plugin_params(PyObject* self, Method method) {
    if (!require_processor(self, method)) return nullptr;
    std::vector<ParamTexts> texts;
    if (!run_released_allocating(self, method,
                                 [&](PluginInstance& instance) { texts = param_texts(*instance.processor()); }))
        return nullptr;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const ParamTexts& t = texts[i];
        Ref name = Ref::steal(text_object(t.name)), label = Ref::steal(text_object(t.label)),
            display = Ref::steal(text_object(t.display));
        // "O" takes a reference of its own, so the three Refs still drop theirs at the end of each
        // round.
        Ref entry = Ref::steal(name && label && display
                                   ? Py_BuildValue("{s:n,s:O,s:O,s:d,s:O}", "index", static_cast<Py_ssize_t>(i),
                                                   "name", name.get(), "label", label.get(), "value",
                                                   static_cast<double>(t.value), "display", display.get())
                                   : nullptr);
        // The list may be freed half filled: slots not yet set are null, which its deallocation
        // accepts.
        if (!entry) return nullptr;
        // Steals the reference, hence release().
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
    // The bytes belong to text_obj, which the caller's arguments keep alive, so they stay valid
    // while the interpreter lock is released below.
    const char* text = PyUnicode_AsUTF8AndSize(text_obj, &size);
    if (!text) return nullptr;
    // The text travels as a C string, so it must leave room for the closing zero and hold none
    // itself: "a\0b" has size 3 but strlen 1, and is refused.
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
            // Copied while the lock is still held, since the processor may not be touched once the
            // call is over.
            if (result.way == ParamTextWay::not_found) name = instance.processor()->param_info(index).name;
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
