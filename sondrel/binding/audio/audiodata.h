// What _audiodata's source shares with the other audio classes.
#pragma once

#include "binding/core/binding.h"

namespace sondrel {

// The default of _printme's pos and len (borrowed, -1), as _audiodata and
// AudioSnippet take them; a value given may be any object.
PyObject* printme_default();

// A new _audiodata holding `values`, a one-dimensional float32 array of frames of
// `channels` interleaved values at the class's rate (44100 Hz).
PyObject* audiodata_holding(PyObject* values, int channels);
// The rate every _audiodata plays at.
constexpr int kAudioDataRate = 44100;

}  // namespace sondrel
