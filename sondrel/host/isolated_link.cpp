#include "host/isolated_link.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace sondrel {
namespace isolated {

namespace {

// Spinning without giving the core away for this long at most.
constexpr double kPureSpinSeconds = 20e-6;
// While sleeping, whether a child has ended is looked at this often (its
// socket normally tells at once; a grandchild may hold a copy of it).
constexpr int kCheckMs = 100;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool child_ended(pid_t pid) {
    if (pid <= 0) return false;
    siginfo_t info{};
    // WNOWAIT: only look; the owner reaps it and reads its status.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The opcodes whose pointer argument crosses, or is refused, by its form.
struct PayloadKind {
    Payload payload;
    std::initializer_list<VstInt32> opcodes;
};
const PayloadKind kPayloads[] = {
    {Payload::TextOut,
     {effGetProgramName, effGetParamLabel, effGetParamDisplay, effGetParamName, effGetProgramNameIndexed,
      effGetEffectName, effGetErrorText, effGetVendorString, effGetProductString}},
    {Payload::TextIn, {effSetProgramName, effCanDo}},
    {Payload::TextInOut, {effString2Parameter}},
    {Payload::ParamProps, {effGetParameterProperties}},
    {Payload::PinProps, {effGetInputProperties, effGetOutputProperties}},
    {Payload::Events, {effProcessEvents}},
    {Payload::ChunkGet, {effGetChunk}},
    {Payload::ChunkSet, {effSetChunk}},
    {Payload::Refused,
     {effEditGetRect, effEditOpen, effEditClose, effEditDraw, effEditMouse, effEditKey, effEditIdle, effEditTop,
      effEditSleep}},
};

}  // namespace

Payload payload_of(VstInt32 opcode) {
    const PayloadKind* kind =
        std::find_if(std::begin(kPayloads), std::end(kPayloads), [opcode](const PayloadKind& k) {
            return std::find(k.opcodes.begin(), k.opcodes.end(), opcode) != k.opcodes.end();
        });
    return kind == std::end(kPayloads) ? Payload::None : kind->payload;
}

bool Link::open(int socket_fd, int area_fd) {
    close();
    socket_ = socket_fd;
    area_ = area_fd;
    struct stat st;
    if (fstat(area_, &st) != 0 || static_cast<std::size_t>(st.st_size) < kDataOffset) return false;
    return map(static_cast<std::size_t>(st.st_size));
}

void Link::close() {
    if (base_) munmap(base_, mapped_);
    base_ = nullptr;
    mapped_ = 0;
    if (socket_ >= 0) ::close(socket_);
    if (area_ >= 0) ::close(area_);
    socket_ = area_ = -1;
}

bool Link::map(std::size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, area_, 0);
    if (p == MAP_FAILED) return false;
    if (base_) munmap(base_, mapped_);
    base_ = static_cast<unsigned char*>(p);
    mapped_ = size;
    return true;
}

bool Link::reserve(std::size_t data_bytes) {
    if (data_bytes <= capacity()) return true;
    if (data_bytes > kMaxArea - kDataOffset) return false;
    // Doubling, so a growing stream of calls remaps rarely.
    std::size_t size = std::max(kDataOffset + data_bytes, mapped_ * 2);
    size = (size + 4095) & ~std::size_t(4095);
    if (ftruncate(area_, static_cast<off_t>(size)) != 0) return false;
    return map(size);
}

bool Link::follow(std::size_t area) {
    if (area <= mapped_) return true;
    // Never mapped past the file's end: a page there would be a SIGBUS.
    struct stat st;
    if (area > kMaxArea || fstat(area_, &st) != 0 || static_cast<std::size_t>(st.st_size) < area) return false;
    return map(area);
}

void Link::post(std::atomic<std::uint32_t>& seq, std::atomic<std::uint32_t>& other_sleeping) {
    seq.fetch_add(1, std::memory_order_seq_cst);
    if (other_sleeping.load(std::memory_order_seq_cst)) {
        const char byte = 1;
        // MSG_NOSIGNAL: a side that has gone must never end this process with SIGPIPE.
        while (send(socket_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
        }
    }
}

Wait Link::wait(std::atomic<std::uint32_t>& seq, std::uint32_t seen, std::atomic<std::uint32_t>& sleeping,
                double spin_s, double timeout_s, pid_t child_pid, pid_t parent_pid) {
    const double start = now();
    // Looked at between single pauses: a pause may take over a hundred cycles.
    // A long wait (for a block to be processed) offers the core to others
    // between looks past its first moments: on a busy machine the other side
    // may be waiting for this very core. A short one stays on it.
    for (bool spinning = true; spinning && seq.load(std::memory_order_acquire) == seen;) {
        for (int i = 0; i < 32 && seq.load(std::memory_order_acquire) == seen; ++i) cpu_relax();
        const double spent = now() - start;
        if (spent > kPureSpinSeconds && spin_s > kSpinQuery) sched_yield();
        spinning = spent <= spin_s;
    }
    if (seq.load(std::memory_order_acquire) != seen) return Wait::Ready;
    // Told before looking again, so a post in between either is seen or wakes us.
    sleeping.store(1, std::memory_order_seq_cst);
    Wait result = Wait::Ready;
    for (;;) {
        if (seq.load(std::memory_order_seq_cst) != seen) break;
        int slice = kCheckMs;
        if (timeout_s >= 0) {
            const double left = start + timeout_s - now();
            if (left <= 0) {
                result = Wait::TimedOut;
                break;
            }
            slice = std::min(slice, static_cast<int>(left * 1000) + 1);
        }
        pollfd p{socket_, POLLIN, 0};
        const int n = poll(&p, 1, slice);
        if (n < 0 && errno != EINTR) {
            result = Wait::Ended;
            break;
        }
        if (n > 0) {
            char bytes[64];
            const ssize_t got = recv(socket_, bytes, sizeof bytes, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                result = Wait::Ended;
                break;
            }
        }
        if (child_ended(child_pid) || (parent_pid > 0 && getppid() != parent_pid)) {
            result = Wait::Ended;
            break;
        }
    }
    sleeping.store(0, std::memory_order_seq_cst);
    // An answer that came just before the end still counts.
    if (seq.load(std::memory_order_acquire) != seen) return Wait::Ready;
    return result;
}

}  // namespace isolated
}  // namespace sondrel
