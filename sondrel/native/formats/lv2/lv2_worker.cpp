#include "native/formats/lv2/lv2_worker.h"

#include <cstring>

namespace sondrel {

namespace {

// Room for the messages of one run: plug-ins send small requests and
// pointers back, not the data itself.
constexpr std::size_t kQueueBytes = 256 * 1024;
// Rounds of work a response may schedule within one call.
constexpr int kRounds = 8;

}  // namespace

bool Lv2MessageQueue::push(std::uint32_t size, const void* data) {
    std::size_t need = sizeof size + size;
    if (bytes_.size() - used_ < need) return false;
    std::memcpy(bytes_.data() + used_, &size, sizeof size);
    if (size) std::memcpy(bytes_.data() + used_ + sizeof size, data, size);
    used_ += need;
    return true;
}

template <class Take>
void Lv2MessageQueue::drain(Take&& take) {
    std::size_t at = 0, end = used_;
    while (at < end) {
        std::uint32_t size;
        std::memcpy(&size, bytes_.data() + at, sizeof size);
        take(size, bytes_.data() + at + sizeof size);
        at += sizeof size + size;
    }
    used_ = 0;
}

Lv2Worker::Lv2Worker() : requests_(kQueueBytes), responses_(kQueueBytes) {
    schedule_.handle = this;
    schedule_.schedule_work = [](LV2_Worker_Schedule_Handle handle, std::uint32_t size, const void* data) {
        return static_cast<Lv2Worker*>(handle)->schedule(size, data);
    };
}

void Lv2Worker::attach(const LV2_Worker_Interface* interface, LV2_Handle handle) {
    interface_ = interface;
    handle_ = handle;
}

LV2_Worker_Status Lv2Worker::schedule(std::uint32_t size, const void* data) {
    if (!interface_ || !interface_->work) return LV2_WORKER_ERR_UNKNOWN;
    if (running_) return requests_.push(size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
    work(size, data);
    return LV2_WORKER_SUCCESS;
}

void Lv2Worker::work(std::uint32_t size, const void* data) {
    auto respond = [](LV2_Worker_Respond_Handle handle, std::uint32_t length, const void* body) {
        return static_cast<Lv2Worker*>(handle)->responses_.push(length, body) ? LV2_WORKER_SUCCESS
                                                                              : LV2_WORKER_ERR_NO_SPACE;
    };
    interface_->work(handle_, respond, this, size, data);
}

void Lv2Worker::respond_all() {
    // work_response runs on the audio side and only schedules (into requests_),
    // never responds, so responses_ stays as it is while it is drained.
    responses_.drain([this](std::uint32_t size, const unsigned char* body) {
        if (interface_->work_response) interface_->work_response(handle_, size, body);
    });
}

void Lv2Worker::settle() {
    if (!interface_) return;
    // What is scheduled meanwhile waits for its round, so no queue grows while it is drained.
    bool was_running = running_;
    running_ = true;
    for (int round = 0; round < kRounds && !(requests_.empty() && responses_.empty()); ++round) {
        requests_.drain([this](std::uint32_t size, const unsigned char* data) { work(size, data); });
        respond_all();
    }
    running_ = was_running;
}

void Lv2Worker::after_run() {
    settle();
    running_ = false;
    if (interface_ && interface_->end_run) interface_->end_run(handle_);
}

}  // namespace sondrel
