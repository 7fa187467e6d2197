// VstPlugin.set_tempo: the tempo the pull chain and playback play the plug-in at.
#pragma once

#include "binding/core/binding.h"

namespace sondrel {

PyObject* Plugin_set_tempo(PyObject* self, PyObject* args, PyObject* kwds, Method method);

}  // namespace sondrel
