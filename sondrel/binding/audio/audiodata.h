// What _audiodata's source shares with the other audio classes.
#pragma once

#include "binding/core/binding.h"

namespace sondrel {

// Parses _printme's optional arguments pos and len (borrowed; -1 when not given,
// any object when given), as _audiodata and AudioSnippet take them.
bool parse_printme_args(PyObject* args, PyObject* kwds, PyObject** pos, PyObject** len);

}  // namespace sondrel
