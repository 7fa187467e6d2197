/*
 * Turns a parameter given by a script, as an index or a name, into an index. A ParamKey is filled
 * while arguments are parsed, then checked() raises a bad conversion that was put off, and
 * resolve() bounds the index or looks the name up; param_index runs these steps in a row. The
 * lookup reads the names afresh from the plug-in and compares them folded, then tries each name
 * joined with its label. If neither pass finds exactly one match, it raises a KeyError that lists
 * candidates.
 */
#include "binding/host/param_keys.h"
#include "native/processor/param_text_search.h"

#include <algorithm>
#include <string>
#include <vector>

#include "binding/host/plugin_object.h"

namespace sondrel {
namespace {

// At most this many close names are listed.
constexpr Py_ssize_t kMaxCloseNames = 6;

// A name as names are compared: padding stripped, case folded.
Ref folded(std::string_view text) {
    const std::string stripped = strip_padding(text);
    // "replace" turns malformed UTF-8 in a plug-in's name into replacement characters, so one bad
    // name does not make every lookup fail.
    Ref s = Ref::steal(PyUnicode_DecodeUTF8(stripped.data(), static_cast<Py_ssize_t>(stripped.size()), "replace"));
    return s ? Ref::steal(PyObject_CallMethod(s.get(), "casefold", nullptr)) : Ref();
}

// "'Threshold' (4), 'Thresh' (9)": the parameters at these indices.
Ref listed(const std::vector<std::string>& names, const std::vector<Py_ssize_t>& indices) {
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return Ref();
    for (Py_ssize_t i : indices) {
        const std::string& name = names[static_cast<std::size_t>(i)];
        Ref text = Ref::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
        Ref part = Ref::steal(text ? PyUnicode_FromFormat("%R (%zd)", text.get(), i) : nullptr);
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return Ref();
    }
    Ref comma = Ref::steal(PyUnicode_FromString(", "));
    return comma ? Ref::steal(PyUnicode_Join(comma.get(), parts.get())) : Ref();
}

// The names close to key: those that contain it, then those difflib finds
// close, in that order, each once.
bool close_names(PyObject* key, PyObject* all, std::vector<Py_ssize_t>* close) {
    // all holds the folded names, with each position equal to the parameter's index, and key is
    // folded too, so case plays no part in either search.
    const Py_ssize_t count = PyList_GET_SIZE(all);
    auto add = [&](Py_ssize_t i) {
        if (std::find(close->begin(), close->end(), i) == close->end() &&
            static_cast<Py_ssize_t>(close->size()) < kMaxCloseNames)
            close->push_back(i);
    };
    for (Py_ssize_t i = 0; i < count; ++i) {
        // On str this is a substring test: "thr" finds "threshold".
        const int contains = PySequence_Contains(PyList_GET_ITEM(all, i), key);
        if (contains < 0) return false;
        if (contains) add(i);
    }
    Ref difflib = Ref::steal(PyImport_ImportModule("difflib"));
    Ref matches = Ref::steal(
        difflib ? PyObject_CallMethod(difflib.get(), "get_close_matches", "OOn", key, all, kMaxCloseNames)
                : nullptr);
    if (!matches) return false;
    // difflib gives back strings, not indices, so each is compared with all names again.
    // Parameters that share a matched name are then all offered to add, which drops repeats and
    // stops at the limit.
    for (Py_ssize_t m = 0; m < PyList_GET_SIZE(matches.get()); ++m)
        for (Py_ssize_t i = 0; i < count; ++i) {
            const int same = PyObject_RichCompareBool(PyList_GET_ITEM(matches.get(), m), PyList_GET_ITEM(all, i),
                                                      Py_EQ);
            if (same < 0) return false;
            if (same) add(i);
        }
    return true;
}

// The index of the one parameter named name; KeyError when none or several are.
bool find_by_name(PyObject* self, PyObject* name, Method method, std::int32_t* index) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    if (!utf8) return false;
    Ref key = folded(std::string_view(utf8, static_cast<std::size_t>(size)));
    if (!key) return false;
    // A name of nothing but padding ends up here as well. The empty string is contained in every
    // name, so the search for close names would be meaningless.
    if (PyUnicode_GET_LENGTH(key.get()) == 0) {
        PyErr_Format(PyExc_KeyError, "%s: an empty name names no parameter", method.shown());
        return false;
    }
    // Read each time: a plug-in may rename its parameters.
    std::vector<std::string> names;
    // The callback fills only C++ strings; the Python objects are made after it has returned.
    if (!run_released_allocating(self, method, [&](PluginInstance& instance) {
            Processor& p = *instance.processor();
            for (std::int32_t i = 0; i < p.param_count(); ++i) names.push_back(p.param_info(i).name);
        }))
        return false;
    Ref all = Ref::steal(PyList_New(0));
    if (!all) return false;
    std::vector<Py_ssize_t> named;
    for (const std::string& n : names) {
        Ref f = folded(n);
        if (!f || PyList_Append(all.get(), f.get()) < 0) return false;
        const int same = PyObject_RichCompareBool(f.get(), key.get(), Py_EQ);
        if (same < 0) return false;
        // The scan goes on after a match, so that a shared name is seen as ambiguous. The index is
        // that of the item just appended.
        if (same) named.push_back(PyList_GET_SIZE(all.get()) - 1);
    }
    // A single match on the name alone wins: a parameter named "Gain dB" is taken before one named
    // "Gain" with the label "dB".
    if (named.size() == 1) {
        *index = static_cast<std::int32_t>(named[0]);
        return true;
    }
    // Else the name and label together ("LFO to Freq."), which tell apart
    // parameters that share a name.
    std::vector<std::string> labels;
    if (!run_released_allocating(self, method, [&](PluginInstance& instance) {
            Processor& p = *instance.processor();
            for (std::int32_t i = 0; i < p.param_count(); ++i) labels.push_back(p.param_info(i).label);
        }))
        return false;
    std::vector<std::string> keys;
    std::vector<Py_ssize_t> labelled;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The labels come from a second call, and the plug-in may report fewer parameters by then,
        // so a missing label counts as empty. With two parameters named "Gain" labelled "dB" and
        // "%", the key "gain db" matches only the first.
        keys.push_back(names[i] + " " + (i < labels.size() ? labels[i] : std::string()));
        Ref f = folded(keys.back());
        if (!f) return false;
        const int same = PyObject_RichCompareBool(f.get(), key.get(), Py_EQ);
        if (same < 0) return false;
        if (same) labelled.push_back(static_cast<Py_ssize_t>(i));
    }
    if (labelled.size() == 1) {
        *index = static_cast<std::int32_t>(labelled[0]);
        return true;
    }
    Ref message;
    // For "Gain" at 2 and 5 the message lists 'Gain' (2), 'Gain' (5), then the same indices with
    // their labels, each of which can be typed back as a key.
    if (named.size() > 1) {
        Ref shown = listed(names, named), keyed = listed(keys, named);
        if (shown && keyed)
            message = Ref::steal(PyUnicode_FromFormat(
                "%s: %zd parameters are named %R: %U; give the index, or the name and label: %U", method.shown(),
                static_cast<Py_ssize_t>(named.size()), name, shown.get(), keyed.get()));
    } else {
        std::vector<Py_ssize_t> close;
        // The search runs on folded names, but the message shows them as the plug-in gives them.
        if (!close_names(key.get(), all.get(), &close)) return false;
        Ref shown = listed(names, close);
        if (shown && close.empty())
            message = Ref::steal(
                PyUnicode_FromFormat("%s: no parameter is named %R, nor close to it", method.shown(), name));
        else if (shown)
            message = Ref::steal(
                PyUnicode_FromFormat("%s: no parameter is named %R; close: %U", method.shown(), name, shown.get()));
    }
    // A null message means that building it failed, and that error is already set.
    if (message) PyErr_SetObject(PyExc_KeyError, message.get());
    return false;
}

}  // namespace

// given_ is kept for any object, since checked() names its type in the message.
bool ParamKey::take_name(PyObject* obj) {
    given_ = Ref::borrow(obj);
    if (PyUnicode_Check(obj)) name_ = Ref::borrow(obj);
    return static_cast<bool>(name_);
}

int ParamKey::convert(PyObject* obj, void* key) {
    auto* self = static_cast<ParamKey*>(key);
    // A result of 0 tells the argument parser that the conversion failed, with the exception set.
    return self->take_name(obj) || IntArg::convert(obj, &self->index_);
}

int ParamKey::convert_index(PyObject* obj, void* key) {
    auto* self = static_cast<ParamKey*>(key);
    if (self->take_name(obj)) return 1;
    // Neither int-like nor a name: refused by checked(), with the message of both.
    self->refused_ = !PyIndex_Check(obj);
    // A refused object still returns 1, so parsing goes on to the other arguments. An int outside
    // the C int range returns 0 and stops it with OverflowError.
    return self->refused_ || PyArg_Parse(obj, "i", &self->index_.value);
}

bool ParamKey::checked(Method method) {
    // refused_ is tested before index_, which was given no value in that case.
    if (name_ || (!refused_ && index_.checked())) return true;
    // Neither an int nor a str: said so. An int out of range keeps its OverflowError.
    if (refused_ || PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s: a parameter is given by its index (int) or its name (str), not %.200s",
                     method.shown(), Py_TYPE(given_.get())->tp_name);
    }
    return false;
}

// Call only after checked() has returned true, or index_ may hold no converted value. The plug-in
// is required first, for names as well as indices.
bool ParamKey::resolve(PyObject* self, Method method, std::int32_t* index) const {
    Processor* p = require_processor(self, method);
    if (!p) return false;
    if (name_) return find_by_name(self, name_.get(), method, index);
    if (!check_param_index(*p, index_.value, method)) return false;
    *index = index_.value;
    return true;
}

// Stops at the first step that fails and leaves its exception set.
bool param_index(PyObject* self, PyObject* key, Method method, std::int32_t* index) {
    ParamKey k;
    return ParamKey::convert(key, &k) && k.checked(method) && k.resolve(self, method, index);
}

}  // namespace sondrel
