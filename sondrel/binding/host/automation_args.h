// The automation of a whole-recording call (VstPlugin.process, Chain.process),
// read from Python and checked.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/core/binding.h"
#include "native/processor/automation.h"

namespace sondrel {

// How the messages about one key of an automation name it, a plug-in's
// ("VstPlugin.process: automation of param 3: the plug-in has params 0..1")
// or a chain's ("Chain.process: automation of (0, 3): links[0] has params 0..1").
struct AutomationKey {
    const char* caller;  // what the messages start with
    Method lookup;       // a name is looked up as this method of the plug-in looks it up
    PyObject* key;       // the key as given
    const char* shown;   // what the messages put before the key's repr: "param " or ""
    const char* owner;   // whose parameters: "the plug-in" or "links[0]"
    bool of_link;        // the param of a chain's (link, param) key
    // The key as the messages show it ("param 3"), for its curve's messages.
    Ref what() const;
    // ValueError: the key names a parameter that another key named (an index and its name).
    bool twice(std::int32_t index) const;
};
// The parameter of `plugin` (which has `count`) that `param`, the key or a
// chain key's param, names: its index, or its name as the parameter methods
// take it. TypeError for what is neither, ValueError for an index outside.
bool automation_param(PyObject* plugin, PyObject* param, std::int32_t count, const AutomationKey& at,
                      std::int32_t* index);

// automation_step: 1 to kMaxAutomationStep (null: kAutomationStep).
bool parse_automation_step(PyObject* step, const char* caller, std::int32_t* out);
// The (key, curve) items of an automation mapping (TypeError for what is no
// mapping, saying it must be a dict of `shape`).
Ref automation_items(PyObject* automation, const char* caller, const char* shape);
// One curve (as parse_automation reads them) for parameter param, added to
// out; what names its key in the messages ("param 3").
bool parse_curve(PyObject* curve, const char* caller, PyObject* what, Py_ssize_t frames, std::int32_t param,
                 AutomationSchedule& out, std::vector<Ref>& keep);

// The automation of a recording of `frames` frames: None, or a mapping of
// parameters (as the parameter methods take them) to curves, each either one
// value a frame (frames of them) or (frame, value) breakpoints, frames not
// decreasing; every value finite and within 0..1. num_params: the plug-in's.
// ValueError naming the parameter and what is wrong, TypeError for what is no
// mapping or curve.
// keep: the arrays the schedule's curves of one value a frame read from,
// which must outlive every use of it.
bool parse_automation(PyObject* self, Method method, PyObject* automation, Py_ssize_t frames,
                      std::int32_t num_params, AutomationSchedule& out, std::vector<Ref>& keep);

}  // namespace sondrel
