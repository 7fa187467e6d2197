// Every plug-in instance the host holds open, whatever drives it, so that all of
// them can be closed from one place before the process ends: a plug-in running
// threads of its own must be closed before its library is torn down.
#pragma once

#include <atomic>

#include "native/base/not_copyable.h"

namespace sondrel {

class LivePlugin : NotCopyable {
public:
    // Switches the plug-in off and closes it; afterwards it is never called again.
    // Idempotent; never runs for two instances or twice for one at the same time.
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

protected:
    LivePlugin();  // registers the instance
    // A derived destructor calls leave() first, so close_live_plugins() never
    // reaches an instance half destroyed, then close().
    virtual ~LivePlugin();
    void leave();
    // The closing itself, run once under the registry's lock.
    virtual void do_close() = 0;

private:
    friend void close_live_plugins();
    LivePlugin* prev_ = nullptr;
    LivePlugin* next_ = nullptr;
    bool listed_ = false;
    std::atomic<bool> closed_{false};
};

// Closes every instance still open, in the order they were opened.
void close_live_plugins();
// Whether close_live_plugins() has begun: work still running on another thread
// then finishes without asking its caller anything.
bool live_plugins_closing();

}  // namespace sondrel
