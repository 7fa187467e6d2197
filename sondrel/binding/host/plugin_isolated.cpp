#include "binding/host/plugin_isolated.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "binding/host/plugin_errors.h"
#include "binding/host/python_control.h"
#include "binding/core/registry.h"

namespace sondrel {
namespace {

bool executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

std::string in_folder(const std::string& folder) {
    return folder.empty() ? std::string() : folder + "/" + kHostProgram;
}

std::string folder_of(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// A str result of a Python call as UTF-8, or empty (errors dropped).
std::string utf8(PyObject* text) {
    std::string out;
    if (text && PyUnicode_Check(text)) {
        Py_ssize_t n = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(text, &n)) out.assign(s, static_cast<std::size_t>(n));
    }
    PyErr_Clear();
    return out;
}

// ---- Ctrl-C during a call: while the plug-in's process works, other threads
// run and so do the signals' handlers, and what a handler raises ends the call.

// A guarded method's call (or an isolated load), innermost on its thread.
class Interruptible {
public:
    // With the interpreter lock.
    Interruptible() : outer_(t_current), outer_hooks_(isolated_wait_hooks(&kHooks)) {
        control_.start(Py_None, "");
        t_current = this;
    }
    Interruptible(const Interruptible&) = delete;
    Interruptible& operator=(const Interruptible&) = delete;
    ~Interruptible() {
        t_current = outer_;
        isolated_wait_hooks(outer_hooks_);
    }
    // The handler's exception, kept while the method ran on to its end on zeros, in place of the result.
    PyObject* result(PyObject* result) {
        if (!raised()) return result;
        Py_XDECREF(result);
        return nullptr;
    }
    // With the interpreter lock: true, with the handler's exception raised, when one ended the wait.
    bool raised() {
        if (!raised_) return false;
        raised_ = false;
        if (polled_)
            control_.finish();  // raises what the poll kept
        else
            PyErr_Restore(type_, value_, traceback_);
        polled_ = false;
        return true;
    }

    // Whether a handler's exception ended the innermost call on this thread.
    static bool ended() { return t_current && t_current->raised_; }

private:
    // The interpreter lock is let go while the wait sleeps, on the main thread
    // when it has it (a state operation or a load waits without it). Elsewhere a holder
    // of a plug-in's lock never waits for the interpreter lock, since a thread
    // holding that may wait for the plug-in's lock (closing plug-ins at exit
    // does), which on the main thread happens only after the call.
    static void sleeping() {
        Interruptible* call = t_current;
        if (call && !call->released_ && PyGILState_Check() && call->control_.main_thread())
            call->released_ = PyEval_SaveThread();
    }
    static void woken() {
        Interruptible* call = t_current;
        if (call && call->released_) PyEval_RestoreThread(call->released_);
        if (call) call->released_ = nullptr;
    }
    static bool interrupted() {
        Interruptible* call = t_current;
        if (!call || call->raised_) return call != nullptr;
        if (!PyGILState_Check()) {
            // A wait without the interpreter lock takes it for a moment now and
            // then to run the handlers, as a render does between its pieces.
            if (!call->poll_) call->poll_.emplace(call->control_.control());
            if ((*call->poll_)(0, 0)) return false;
            call->raised_ = call->polled_ = true;
            return true;
        }
        // Handlers run only when nothing else is being raised.
        if (PyErr_Occurred() || PyErr_CheckSignals() == 0) return false;
        PyErr_Fetch(&call->type_, &call->value_, &call->traceback_);
        call->raised_ = true;
        return true;
    }

    static constexpr isolated::WaitHooks kHooks{interrupted, sleeping, woken};
    static thread_local Interruptible* t_current;
    Interruptible* outer_;
    const isolated::WaitHooks* outer_hooks_;
    PythonControl control_;            // answers the polls of a wait without the interpreter lock
    std::optional<ControlPoll> poll_;  // begun at the first of them
    PyThreadState* released_ = nullptr;
    bool raised_ = false;
    bool polled_ = false;  // raised_ by a poll: the exception is control_'s
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};
thread_local Interruptible* Interruptible::t_current = nullptr;

}  // namespace

bool find_host_program(std::string* out, const char* caller) {
    std::string candidate;
    // Beside the module (a build tree, or a program installed with it).
    if (g_module) {
        Ref file = Ref::steal(PyModule_GetFilenameObject(g_module));
        candidate = in_folder(folder_of(utf8(file.get())));
    }
    // The scripts folder of the environment the interpreter runs in.
    if (!executable(candidate)) {
        Ref sysconfig = Ref::steal(PyImport_ImportModule("sysconfig"));
        Ref scripts = Ref::steal(sysconfig ? PyObject_CallMethod(sysconfig.get(), "get_path", "s", "scripts")
                                           : nullptr);
        candidate = in_folder(utf8(scripts.get()));
    }
    if (!executable(candidate)) {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "";
        candidate.clear();
        for (std::size_t start = 0; start <= dirs.size();) {
            std::size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            const std::string dir = dirs.substr(start, end - start);
            // A relative entry ('.', empty) would run whatever lies in the current folder.
            const std::string c = dir.empty() || dir[0] != '/' ? std::string() : in_folder(dir);
            if (executable(c)) {
                candidate = c;
                break;
            }
            start = end + 1;
        }
    }
    if (!executable(candidate)) {
        PyErr_Format(g_plugin_error,
                     "%s: the plug-in host program %s was found neither beside the module, nor in the "
                     "environment's scripts folder, nor on PATH",
                     caller, kHostProgram);
        return false;
    }
    *out = candidate;
    return true;
}

namespace {

bool memory_limit_of(PyObject* memory_limit, bool isolated, std::uint64_t* out) {
    if (!memory_limit || memory_limit == Py_None) return true;
    Ref bytes = Ref::steal(PyNumber_Index(memory_limit));
    if (!bytes) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(bytes.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) return false;
    if (n <= 0 || overflow != 0) {
        PyErr_Format(PyExc_ValueError, "VstPlugin: memory_limit must be a number of bytes above 0 (got %R)",
                     memory_limit);
        return false;
    }
    // A cap that would silently not apply is worse than none.
    if (!isolated) {
        PyErr_SetString(PyExc_ValueError,
                        "VstPlugin: memory_limit caps the process of an isolated plug-in: give isolated=True too");
        return false;
    }
    *out = static_cast<std::uint64_t>(n);
    return true;
}

}  // namespace

bool isolated_limits(PyObject* timeout, PyObject* process_timeout, PyObject* memory_limit, bool isolated,
                     IsolatedLimits* out) {
    if (!memory_limit_of(memory_limit, isolated, &out->memory_bytes)) return false;
    struct Item {
        PyObject* obj;
        const char* name;
        double* to;
    } const items[] = {{timeout, "timeout", &out->call_s}, {process_timeout, "process_timeout", &out->process_s}};
    for (const Item& item : items) {
        if (!item.obj || item.obj == Py_None) continue;
        const double s = PyFloat_AsDouble(item.obj);
        if (s == -1.0 && PyErr_Occurred()) return false;
        if (!(s > 0) || !std::isfinite(s) || s > 1e6) {
            PyErr_Format(PyExc_ValueError, "VstPlugin: %s must be a number of seconds above 0 (got %R)", item.name,
                         item.obj);
            return false;
        }
        *item.to = s;
    }
    return true;
}

AEffect* isolated_load(const char* path, const IsolatedLimits& limits, const char** error, VstInt32* told,
                       std::string* detail, std::string* failed, VstSettings* settings) {
    *error = nullptr;
    std::string program;
    if (!find_host_program(&program, "VstPlugin.__init__")) {
        *failed = std::string("the plug-in host program ") + kHostProgram + " was not found";
        return nullptr;
    }
    IsolatedFailure failure;
    // Without the interpreter lock: other threads run while the host process
    // starts and loads, and Ctrl-C ends it (killed and reaped, nothing left).
    AEffect* effect = nullptr;
    Interruptible call;
    without_interpreter_lock([&] {
        effect = isolated_plugin(program.c_str(), path, limits, -1, error, told, &failure, detail, settings);
    });
    if (call.raised()) {
        isolated_release(effect);
        *error = nullptr;
        *failed = "the load was interrupted";
        return nullptr;
    }
    if (!effect && !*error) {
        *failed = failure.text;
        PyErr_Format(isolated_failure_error(failure), "VstPlugin.__init__: %s", failure.text.c_str());
    }
    return effect;
}

bool isolated_cut_short(PyObject* self) { return isolated_failure(plugin_proxy(self)) || Interruptible::ended(); }

bool isolated_failed_in(PyObject* self, const char* where) {
    const IsolatedFailure* failure = isolated_failure(plugin_proxy(self));
    if (!failure) return false;
    PyErr_Clear();
    PyErr_Format(isolated_failure_error(*failure), "%s: %s", where, failure->text.c_str());
    drop_failed_plugin(self);
    return true;
}

bool isolated_failed(PyObject* self, Method method) {
    if (!isolated_failed_in(self, method.shown())) return false;
    SONDREL_TRACEBACK(method.traceback);
    return true;
}

PyObject* run_guarded(PyObject* self, Method method, PyObject* (*body)(void*), void* context) {
    const IsolatedOperation operation;
    Interruptible call;
    PyObject* result = call.result(body(context));
    if (!isolated_failure(plugin_proxy(self))) return result;
    // Whatever the method made of the proxy's zeros does not count.
    Py_XDECREF(result);
    isolated_failed(self, method);
    return nullptr;
}

}  // namespace sondrel
