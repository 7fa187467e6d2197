// The tempo arguments of process() and set_tempo(), read from Python and
// checked: ValueError (TypeError for a non-number) naming the caller.
#pragma once

#include "binding/core/binding.h"
#include "native/processor/transport.h"

namespace sondrel {

// caller: what the messages start with ("VstPlugin.set_tempo").
// A tempo in beats a minute, the argument `name`: 1 to 10000.
bool parse_bpm(PyObject* bpm, const char* caller, const char* name, double* out);
// (numerator, denominator): 1 to 256 notes of 1/1, 1/2, ... or 1/64; null keeps 4/4.
bool parse_time_signature(PyObject* signature, const char* caller, TimeSignature* out);
// process()'s tempo (a number, or a list of (frame, bpm) with frames rising
// from 0 or more), time_signature and start (a frame, 0 or more); null keeps
// the default (120 bpm, 4/4, 0).
bool parse_render_tempo(PyObject* tempo, PyObject* signature, PyObject* start, Tempo* out, const char* caller);

}  // namespace sondrel
