// A parameter as a script names it: by its index, an int as the parameter
// methods always took it, or by its name, the text param_name gives without its
// padding, compared without regard to case; parameters that share a name by
// the name and label together ("LFO to Freq."). An unknown or ambiguous name is
// a KeyError listing the names close to it.
#pragma once

#include "binding/core/binding.h"
#include "binding/host/plugin_args.h"

namespace sondrel {

// A parameter argument, parsed with "O&", ParamKey::convert, &key. An index that
// does not convert is raised by checked(), after the whole call has parsed (so a
// missing argument is still the error reported); resolve() then finds the index.
class ParamKey {
public:
    // Python's int conversion (floats truncate); str is a name.
    static int convert(PyObject* obj, void* key);
    // As the "i" format (no float; an int out of range refused at once); str is a name.
    static int convert_index(PyObject* obj, void* key);
    // False, with the conversion's error raised, if the index did not convert:
    // TypeError "VstPlugin.<method>: a parameter is given by its index (int) or
    // its name (str), not <type>", OverflowError as for any int argument.
    bool checked(Method method);
    // The index it stands for: the name looked up among the plug-in's names,
    // an index checked against its count. False with the error raised: no
    // plug-in loaded, an index outside 0..numParams-1 (Exception), a name
    // unknown, ambiguous or empty (KeyError). Calls the plug-in, so it must not
    // be called while a PluginCall of the same plug-in is held.
    bool resolve(PyObject* self, Method method, std::int32_t* index) const;

private:
    // Keeps obj for the messages; true when it is a name.
    bool take_name(PyObject* obj);

    Ref given_;
    Ref name_;  // set when given a str
    IntArg index_;
    bool refused_ = false;
};

// For any code that takes a parameter from a script (automation keys, a chain's
// settings): key an index or a name, as the parameter methods take it; method
// names the method in the messages.
bool param_index(PyObject* self, PyObject* key, Method method, std::int32_t* index);

}  // namespace sondrel
