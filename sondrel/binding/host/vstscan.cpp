// sondrel.scan: the plug-in scanner of the host program, from Python (VST 2
// files, VST3 and LV2 bundles). Runs
// `sondrel-vst-host --scan --json` and hands back its findings as dicts.
#include "binding/host/plugin_isolated.h"
#include "binding/core/registry.h"
#include "binding/host/vstscan_decl.h"

#include <cstdio>
#include <string>

namespace sondrel {
namespace {

// paths: one path or an iterable of them; each becomes bytes in list.
bool add_paths(PyObject* paths, PyObject* list) {
    // A str or bytes is tested for first because Python can iterate over both: without this branch
    // "/a" would be taken as the two paths "/" and "a".
    Ref one;
    if (PyUnicode_Check(paths) || PyBytes_Check(paths) || PyObject_HasAttrString(paths, "__fspath__")) {
        if (!path_to_bytes(paths, one)) return false;
        return PyList_Append(list, one.get()) == 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(paths));
    // Whatever PyObject_GetIter raised is replaced, so the caller reads about the paths argument
    // and the type that was passed.
    if (!iterator) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "scan: paths must be a path or an iterable of paths, not %.100s",
                     Py_TYPE(paths)->tp_name);
        return false;
    }
    // PyIter_Next returns null both at the end and when the iterable raises, so the loop stops the
    // same way for either.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref path;
        if (!path_to_bytes(item.get(), path) || PyList_Append(list, path.get()) != 0) return false;
    }
    // Tells the two endings apart: a pending exception means the iterable failed part way, and the
    // paths gathered so far must not be used.
    return !PyErr_Occurred();
}

}  // namespace

// Arguments are checked before the host program is looked for, and paths before anything is
// started. The scanner then runs to its end, and its output is read as one JSON document a line.
PyObject* scan(PyObject*, PyObject* args, PyObject* kwds) {
    PyObject *paths = nullptr, *jobs_obj = Py_None;
    double timeout = 10.0;
    if (!parse<decl::scan>(args, kwds, &paths, &jobs_obj, &timeout)) return nullptr;
    // 0 stands for jobs=None and leaves --jobs off the command line; a caller's own 0 is refused
    // below.
    long jobs = 0;
    if (jobs_obj != Py_None) {
        jobs = PyLong_AsLong(jobs_obj);
        // -1 is also a legal int, so only a pending exception marks a failed conversion; a real -1
        // goes on to the ValueError.
        if (jobs == -1 && PyErr_Occurred()) return nullptr;
        if (jobs < 1) {
            PyErr_SetString(PyExc_ValueError, "scan: jobs must be at least 1");
            return nullptr;
        }
    }
    // Written as a negation so that NaN, which fails every comparison, is refused too; infinity
    // falls to the upper bound.
    if (!(timeout > 0) || timeout > 1e6) {
        PyErr_SetString(PyExc_ValueError, "scan: timeout must be a number of seconds above 0");
        return nullptr;
    }
    std::string program;
    if (!find_host_program(&program, "scan")) return nullptr;
    Ref files = Ref::steal(PyList_New(0));
    if (!files || !add_paths(paths, files.get())) return nullptr;
    // Nothing to look at finds nothing: the scanner is not started for it.
    if (PyList_GET_SIZE(files.get()) == 0) return files.release();
    Ref os_path = Ref::steal(PyImport_ImportModule("os.path"));
    if (!os_path) return nullptr;
    // A path that is not there is the caller's mistake, not a finding.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i) {
        // Borrowed: the list keeps the bytes object alive through the loop.
        PyObject* f = PyList_GET_ITEM(files.get(), i);
        Ref exists = Ref::steal(PyObject_CallMethod(os_path.get(), "exists", "O", f));
        if (!exists) return nullptr;
        if (!PyObject_IsTrue(exists.get())) {
            Ref name = Ref::steal(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(f)));
            PyErr_Format(PyExc_FileNotFoundError, "scan: no such file or folder: %R", name.get());
            return nullptr;
        }
    }
    char jobs_text[32], timeout_text[32];
    std::snprintf(jobs_text, sizeof jobs_text, "%ld", jobs);
    // 17 significant digits carry a double over exactly; 0.1 becomes 0.10000000000000001, well
    // within the buffer.
    std::snprintf(timeout_text, sizeof timeout_text, "%.17g", timeout);
    Ref argv = Ref::steal(Py_BuildValue("[ssss]", program.c_str(), "--scan", "--json", "--timeout"));
    if (!argv || PyList_Append(argv.get(), Ref::steal(PyUnicode_FromString(timeout_text)).get()) != 0)
        return nullptr;
    if (jobs > 0) {
        Ref flag = Ref::steal(PyUnicode_FromString("--jobs")), value = Ref::steal(PyUnicode_FromString(jobs_text));
        if (!flag || !value || PyList_Append(argv.get(), flag.get()) != 0 ||
            PyList_Append(argv.get(), value.get()) != 0)
            return nullptr;
    }
    // After "--" every argument is a path, whatever it starts with.
    Ref dashes = Ref::steal(PyUnicode_FromString("--"));
    if (!dashes || PyList_Append(argv.get(), dashes.get()) != 0) return nullptr;
    // The paths go in as the bytes made earlier, in the caller's order and with duplicates kept.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i)
        if (PyList_Append(argv.get(), PyList_GET_ITEM(files.get(), i)) != 0) return nullptr;
    Ref subprocess = Ref::steal(PyImport_ImportModule("subprocess"));
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    if (!subprocess || !json) return nullptr;
    Ref pipe = Ref::steal(PyObject_GetAttrString(subprocess.get(), "PIPE"));
    Ref run = Ref::steal(PyObject_GetAttrString(subprocess.get(), "run"));
    Ref call_args = Ref::steal(PyTuple_Pack(1, argv.get()));
    // Only stdout is piped, so the scanner's stderr still goes where this process's does. Without
    // check=True, a nonzero exit comes back as a returncode instead of an exception.
    Ref call_kwds = Ref::steal(Py_BuildValue("{sO}", "stdout", pipe.get()));
    if (!pipe || !run || !call_args || !call_kwds) return nullptr;
    Ref done = Ref::steal(PyObject_Call(run.get(), call_args.get(), call_kwds.get()));
    if (!done) return nullptr;
    Ref code = Ref::steal(PyObject_GetAttrString(done.get(), "returncode"));
    Ref out = Ref::steal(PyObject_GetAttrString(done.get(), "stdout"));
    if (!code || !out) return nullptr;
    // On POSIX a returncode is negative when a signal ended the process, so -1 can be a real
    // status (signal 1) and the pending exception has to be checked.
    const long status = PyLong_AsLong(code.get());
    if (status == -1 && PyErr_Occurred()) return nullptr;
    Ref lines = Ref::steal(PyObject_CallMethod(out.get(), "splitlines", nullptr));
    Ref result = Ref::steal(PyList_New(0));
    if (!lines || !result) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        Ref finding = Ref::steal(PyObject_CallMethod(json.get(), "loads", "O", PyList_GET_ITEM(lines.get(), i)));
        // A scanner that ended early may have left its last line half written.
        if (!finding && status != 0 && i == PyList_GET_SIZE(lines.get()) - 1) {
            PyErr_Clear();
            break;
        }
        // Any other unreadable line raises. With three lines and status 1, a broken third is
        // dropped and two findings are returned, but a broken second fails the call.
        if (!finding || PyList_Append(result.get(), finding.get()) != 0) return nullptr;
    }
    // Every finding made is kept; the early end is told beside them.
    if (status != 0 && PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                        "scan: %s ended with status %ld; the %zd findings it made are returned",
                                        kHostProgram, status, PyList_GET_SIZE(result.get())) != 0)
        return nullptr;
    // Also reached after a nonzero status, unless the warning filters turn the RuntimeWarning into
    // an exception; then the findings are dropped and the exception is raised.
    return result.release();
}

}  // namespace sondrel
