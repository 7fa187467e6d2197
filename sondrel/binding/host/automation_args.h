// The automation of a whole-recording call (VstPlugin.process, Chain.process),
// read from Python and checked.
#pragma once

#include <vector>

#include "binding/core/binding.h"
#include "native/host/automation.h"

namespace sondrel {

// automation_step: 1 to kMaxAutomationStep (null: kAutomationStep).
bool parse_automation_step(PyObject* step, const char* caller, VstInt32* out);
// The (key, curve) items of an automation mapping (TypeError for what is no
// mapping, saying it must be a dict of `shape`).
Ref automation_items(PyObject* automation, const char* caller, const char* shape);
// One curve (as parse_automation reads them) for parameter param, added to
// out; what names its key in the messages ("param 3").
bool parse_curve(PyObject* curve, const char* caller, PyObject* what, Py_ssize_t frames, VstInt32 param,
                 AutomationSchedule& out, std::vector<Ref>& keep);

// The automation of a recording of `frames` frames: None, or a mapping of
// parameters (as the parameter methods take them) to curves, each either one
// value a frame (frames of them) or (frame, value) breakpoints, frames not
// decreasing; every value finite and within 0..1. num_params: the plug-in's.
// step: automation_step, 1 to kMaxAutomationStep. ValueError naming the
// parameter and what is wrong, TypeError for what is no mapping or curve.
// keep: the arrays the schedule's curves of one value a frame read from,
// which must outlive every use of it.
bool parse_automation(PyObject* self, Method method, PyObject* automation, PyObject* step, Py_ssize_t frames,
                      VstInt32 num_params, AutomationSchedule& out, std::vector<Ref>& keep, VstInt32* step_out);

}  // namespace sondrel
