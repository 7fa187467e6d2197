/*
 * Starts PortAudio on demand and sets `_isInitialised` only after Pa_Initialize succeeds, so a
 * refused start leaves it at 0 and the next call tries again.
 */
#include "binding/device/portaudio_setup.h"

#include <portaudio.h>

#include "native/device/device_platform.h"
#include "binding/core/binding.h"

namespace sondrel {

bool ensure_portaudio(const char* failure_message) {
    long initialised = 0;
    if (module_global_int("_isInitialised", &initialised) < 0) return false;
    if (initialised != 0) return true;
    PaError err;
    {
        QuietAudioLibraries quiet;
        err = Pa_Initialize();
    }
    if (err != paNoError) {
        PyErr_SetString(PyExc_Exception, failure_message);
        return false;
    }
    Ref one = Ref::steal(PyLong_FromLong(1));
    return one && set_module_global("_isInitialised", one.get());
}

}  // namespace sondrel
