// The arguments of whole-recording calls (VstPlugin.process, Chain.process),
// read from Python and checked; each failure raises the exception its message
// names, which starts with the caller's name. The audio, the MIDI and the
// automation they carry are read by audio_args.h, midi_args.h and
// automation_args.h.
#pragma once

#include "binding/core/binding.h"
#include "native/processor/transport.h"
#include "native/host/render.h"

namespace sondrel {

// process(audio=None, midi=None, *, frames=None, seconds=None, compensate=True,
// tail=0.0, tail_window=2.0, automation=None, automation_step=32,
// progress=False, midi_seconds=False, tempo=120.0, time_signature=(4, 4),
// start=0, samplerate=None) as given: the tail read by tail_seconds, the tempo by
// parse_render_tempo; the rest (borrowed) left for the readers below.
// Decl: decl::Plugin::process or decl::Chain::process, which take the same.
struct ProcessArgs {
    PyObject* audio = Py_None;
    PyObject* midi = Py_None;
    PyObject* frames = Py_None;   // the length of a render without audio (RenderAudio)
    PyObject* seconds = Py_None;  // the same in seconds
    bool compensate = true;
    double tail = 0.0;                        // seconds, or negative for "auto"
    double tail_window = kTailWindowSeconds;  // of silence that ends an "auto" tail
    PyObject* automation = Py_None;
    PyObject* automation_step = nullptr;  // null: kAutomationStep
    PyObject* progress = Py_False;        // for PythonControl::start
    bool midi_seconds = false;
    Tempo tempo;
    float samplerate = 0.0f;  // the rate to render at, 0: the instance's
};
// What the parse gives that is read further.
struct ProcessArgsGiven {
    PyObject *tail = nullptr, *tail_window = nullptr, *tempo = nullptr, *signature = nullptr, *start = nullptr,
             *samplerate = Py_None;
    int compensate = 1, midi_seconds = 0;
};
bool read_process_args(const ProcessArgsGiven& given, ProcessArgs* out, const char* caller);
// The samplerate argument: None (0 in *out) or 1 to kMaxSamplerate Hz.
bool render_samplerate(PyObject* rate, const char* caller, float* out);
template <typename Decl>
bool parse_process_args(PyObject* args, PyObject* kwds, ProcessArgs* out, const char* caller) {
    ProcessArgsGiven g;
    return parse<Decl>(args, kwds, &out->audio, &out->midi, &out->frames, &out->seconds, &g.compensate, &g.tail,
                       &g.tail_window, &out->automation, &out->automation_step, &out->progress, &g.midi_seconds,
                       &g.tempo, &g.signature, &g.start, &g.samplerate) &&
           read_process_args(g, out, caller);
}

// The tail argument: seconds (0 or more) or "auto" (negative in *out).
bool tail_seconds(PyObject* tail, double* out, const char* caller);
// tail_window: seconds above 0, at most kMaxTailSeconds (null: kTailWindowSeconds).
bool tail_window_seconds(PyObject* window, double* out, const char* caller);

}  // namespace sondrel
