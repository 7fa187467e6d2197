// PaGetInfo: placeholder until the device subsystem is built.
#include "module/binding.h"
#include "module/registry.h"

namespace sondrel {

const char PaGetInfo_doc[] =
    "\n\tObtains info about the default audio device, returning it as a dict\n"
    "\twith the keys 'version', 'name', 'maxInChannels', 'maxOutChannels',\n"
    "\t'sampleRates' and 'formats'\n\t";

PyObject* PaGetInfo(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "sondrel.PaGetInfo: not implemented");
    return SONDREL_FAIL("sondrel.PaGetInfo");
}

}  // namespace sondrel
