// A RenderControl answered from Python, for long calls that run with the
// interpreter lock released: between pieces it takes the lock for a moment,
// runs the signals' handlers (a Ctrl-C's KeyboardInterrupt stops the work)
// and shows progress. The host layer it controls never touches Python.
#pragma once

#include "binding/core/binding.h"
#include "native/processor/render_control.h"

namespace sondrel {

class PythonControl : NotCopyable {
public:
    PythonControl();
    ~PythonControl();
    // progress: None or False shows nothing; True a tqdm bar (ImportError
    // when tqdm is missing); else a callable, called with (done, total)
    // frames; total: the frames expected, for the bar to start from. caller:
    // what the messages start with ("VstPlugin.process"). False with the
    // exception set. Called with the interpreter lock.
    bool start(PyObject* progress, const char* caller, long long total = 0);
    RenderControl* control() { return &control_; }
    // Whether start() ran on the main thread, the one signals' handlers run on.
    bool main_thread() const { return main_thread_; }
    // After the work, with the interpreter lock: the exception that stopped it
    // raised again (false); else progress shown to its end (done of done).
    bool finish();

private:
    static bool keep_going(void* ctx, long long done, long long total);
    bool show(long long done, long long total);
    RenderControl control_;
    bool main_thread_ = false;
    Ref callable_;  // the caller's, or the bar's own update
    Ref bar_;       // the tqdm bar, when one is shown
    long long shown_ = 0;
    long long shown_total_ = -1;  // -1: nothing told yet
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

}  // namespace sondrel
