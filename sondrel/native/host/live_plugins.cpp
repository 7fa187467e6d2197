/*
 * Links instances in order of construction; one mutex guards the list and each closing, so none
 * can leave during the closing walk.
 */
#include "native/host/live_plugins.h"

#include <mutex>

namespace sondrel {
namespace {

// An intrusive list: registering never allocates, so it cannot fail.
std::mutex g_mutex;
LivePlugin* g_first = nullptr;
LivePlugin* g_last = nullptr;
std::atomic<bool> g_closing{false};

}  // namespace

LivePlugin::LivePlugin() {
    std::lock_guard<std::mutex> lock(g_mutex);
    prev_ = g_last;
    (g_last ? g_last->next_ : g_first) = this;
    g_last = this;
    listed_ = true;
}

LivePlugin::~LivePlugin() { leave(); }

void LivePlugin::leave() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Destruction may call this twice; with both links already null, unlinking again would empty
    // the whole list.
    if (!listed_) return;
    (prev_ ? prev_->next_ : g_first) = next_;
    (next_ ? next_->prev_ : g_last) = prev_;
    prev_ = next_ = nullptr;
    listed_ = false;
}

void LivePlugin::close() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (closed_.exchange(true)) return;
    // Runs with g_mutex held, which is not recursive: do_close() must not create, close or destroy
    // a LivePlugin.
    do_close();
}

bool live_plugins_closing() { return g_closing.load(std::memory_order_acquire); }

void close_live_plugins() {
    // Set before locking, so other threads can see it while this one still waits for g_mutex.
    g_closing.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(g_mutex);
    for (LivePlugin* p = g_first; p; p = p->next_) {
        if (!p->closed_.exchange(true)) p->do_close();
    }
}

}  // namespace sondrel
