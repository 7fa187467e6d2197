// The LV2 worker, run synchronously: work a plug-in schedules while it runs is
// done right after its run() returns, in the same call, and the responses are
// handed back before that call ends, so a render repeats exactly whatever the
// machine's load. Work scheduled outside a run (while state is restored) is
// done at once; its responses are handed back by settle(). Never allocates
// after it is made; never touches Python.
#pragma once

#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>

#include <cstdint>
#include <vector>

namespace sondrel {

// Messages of any size in one block of memory, first in first out.
class Lv2MessageQueue {
public:
    explicit Lv2MessageQueue(std::size_t capacity) : bytes_(capacity) {}
    bool push(std::uint32_t size, const void* data);
    // Each message in order, then empty.
    template <class Take>
    void drain(Take&& take);
    bool empty() const { return used_ == 0; }

private:
    std::vector<unsigned char> bytes_;
    std::size_t used_ = 0;
};

class Lv2Worker {
public:
    Lv2Worker();
    // The plug-in's worker interface; null: it has none (then nothing is done).
    void attach(const LV2_Worker_Interface* interface, LV2_Handle handle);
    LV2_Worker_Schedule* schedule_feature() { return &schedule_; }

    // Around the plug-in's run().
    void begin_run() { running_ = true; }
    void after_run();
    // Outside a run: every request done and every response handed back.
    void settle();

private:
    LV2_Worker_Status schedule(std::uint32_t size, const void* data);
    void work(std::uint32_t size, const void* data);
    void respond_all();

    const LV2_Worker_Interface* interface_ = nullptr;
    LV2_Handle handle_ = nullptr;
    LV2_Worker_Schedule schedule_;
    Lv2MessageQueue requests_, responses_;
    bool running_ = false;
};

}  // namespace sondrel
