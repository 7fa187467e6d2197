// What a Plugin needs for isolated=True: the host program found, the time
// limits read from Python, loading through the proxy, and the guard that turns
// a failed plug-in process into the method's exception.
#pragma once

#include "native/formats/vst2/isolated_proxy.h"
#include "binding/core/binding.h"

#include <string>
#include <type_traits>

namespace sondrel {

constexpr char kHostProgram[] = "sondrel-vst-host";

// Where the host program is: beside the module, in the interpreter's scripts
// folder, or in a folder on PATH named by an absolute path. False with PluginError raised when it is nowhere.
bool find_host_program(std::string* out, const char* caller);

// timeout (seconds, > 0), process_timeout (None, or seconds > 0) and
// memory_limit (None, or bytes > 0, for an isolated plug-in only) as given to
// VstPlugin; false with ValueError or TypeError raised.
bool isolated_limits(PyObject* timeout, PyObject* process_timeout, PyObject* memory_limit, bool isolated,
                     IsolatedLimits* out);

// Loads path in a host process of its own. Null with *error (and *detail, the
// platform's reason) set when the loader refused the file; null with the
// failure's PluginError raised (error null, see isolated_failure_error) and
// *failed saying why when the process could not start, ended, did not answer
// or claimed counts beyond reason.
AEffect* isolated_load(const char* path, const IsolatedLimits& limits, const char** error, VstInt32* told,
                       std::string* detail, std::string* failed, VstSettings* settings);

// The one way the guard reaches a Plugin's plug-in (binding/host/plugin.cpp):
// its proxy when it runs in a host process of its own, else null; and forgetting
// a failed one (once no other thread uses it): no plug-in loaded from then on.
AEffect* plugin_proxy(PyObject* self);
void drop_failed_plugin(PyObject* self);

// Runs body, one Plugin method, as one operation: its calls to an isolated
// plug-in share one time limit, and a signal's handler ends their waits. After
// it, if the plug-in is an isolated one whose process failed during the call (or
// before it), its result gives way to PluginCrashedError (PluginTimeoutError
// when it did not answer in time) "VstPlugin.<method>: <failure>" with the
// entry "sondrel.VstPlugin.<method>", and the plug-in is dropped.
PyObject* run_guarded(PyObject* self, Method method, PyObject* (*body)(void*), void* context);

// The guard of the plug-in method tables (SONDREL_DEF_IN, binding/core/binding.h).
struct IsolationGuard {
    template <class Body>
    static PyObject* run(PyObject* self, Method method, Body&& body) {
        using B = std::remove_reference_t<Body>;
        return run_guarded(
            self, method, [](void* b) -> PyObject* { return (*static_cast<B*>(b))(); }, &body);
    }
};

// The same for a call made natively, past the method table (the native pull):
// true, with the exception raised and the plug-in dropped, if the plug-in's
// process failed.
bool isolated_failed(PyObject* self, Method method);

// Whether the running method's calls of its isolated plug-in were cut short:
// the plug-in's process failed, or a signal's handler ended the call (the
// calls answered 0 from then on). A method whose work goes beyond the plug-in
// (a file written, a plug-in loaded again) asks before it; the guard raises why.
bool isolated_cut_short(PyObject* self);

// The same for a plug-in another object drove (a chain's link): true, with
// PluginCrashedError (or PluginTimeoutError) "<where>: <failure>" raised and
// the plug-in dropped, if the plug-in's process failed.
bool isolated_failed_in(PyObject* self, const char* where);

}  // namespace sondrel
