// What _audiodata's source shares with the other audio classes.
#pragma once

#include "binding/core/binding.h"

namespace sondrel {

// The default of _printme's pos and len (borrowed, -1), as _audiodata and
// AudioSnippet take them; a value given may be any object.
PyObject* printme_default();

}  // namespace sondrel
