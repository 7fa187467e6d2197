#include "native/formats/vst2/isolated_link.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace sondrel {
namespace isolated {

namespace {

// A sleeper wakes this often to see whether the other side has gone (a futex
// cannot tell) and whether the caller gives the call up: the hosting process
// soon, the host process (whose parent's end also ends it) seldom.
constexpr double kParentSliceSeconds = 10e-3, kChildSliceSeconds = 100e-3;

// The long spin starts when over half of the recent waits (about the last
// eight, each weighing this much) were answered within it, and ends soon
// after the answers come later.
constexpr double kSteadyShare = 0.5, kSteadyWeight = 1.0 / 8;

// The time slice the host process asks for, in ns (the kernel allows 0.1 to
// 100 ms; its default is a few ms).
constexpr std::uint64_t kShortSliceNs = 300000;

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

// The area is shared between processes: the futex is keyed by the file, so
// neither side may use the private (process-local) form.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, double seconds) {
    timespec t;
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, seen, &t, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// 1 + the CPU this thread runs on, 0 when it cannot be told.
std::uint32_t this_cpu() {
    const int cpu = sched_getcpu();
    return cpu < 0 ? 0u : static_cast<std::uint32_t>(cpu) + 1u;
}

bool shares_cpu(const std::atomic<std::uint32_t>& other_cpu) {
    const std::uint32_t other = other_cpu.load(std::memory_order_relaxed);
    return other != 0 && other == this_cpu();
}

// sched_setattr's argument (the kernel's layout, version 1).
struct SchedAttr {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
    std::uint32_t util_min, util_max;
};

void working_on(std::atomic<std::uint32_t>& my_cpu) { my_cpu.store(this_cpu(), std::memory_order_relaxed); }

bool gone(int socket) {
    pollfd p{socket, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char bytes[64];
    const ssize_t got = recv(socket, bytes, sizeof bytes, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool child_ended(pid_t pid) {
    if (pid <= 0) return false;
    siginfo_t info{};
    // WNOWAIT: only look; the owner reaps it and reads its status.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// How every dispatcher opcode's pointer argument crosses, or is refused: one
// row an opcode, grouped by form. An opcode missing here or listed twice stops
// the build, so none is forwarded by default with its pointer dropped.
struct PayloadRow {
    VstInt32 opcode;
    Payload payload;
};
constexpr PayloadRow kPayloads[] = {
    {effGetProgramName, Payload::TextOut},
    {effGetParamLabel, Payload::TextOut},
    {effGetParamDisplay, Payload::TextOut},
    {effGetParamName, Payload::TextOut},
    {effGetProgramNameIndexed, Payload::TextOut},
    {effGetEffectName, Payload::TextOut},
    {effGetErrorText, Payload::TextOut},
    {effGetVendorString, Payload::TextOut},
    {effGetProductString, Payload::TextOut},
    {effSetProgramName, Payload::TextIn},
    {effCanDo, Payload::TextIn},
    {effString2Parameter, Payload::TextInOut},
    {effGetParameterProperties, Payload::ParamProps},
    {effGetInputProperties, Payload::PinProps},
    {effGetOutputProperties, Payload::PinProps},
    {effProcessEvents, Payload::Events},
    {effGetChunk, Payload::ChunkGet},
    {effSetChunk, Payload::ChunkSet},
    {effEditGetRect, Payload::Refused},
    {effEditOpen, Payload::Refused},
    {effEditClose, Payload::Refused},
    {effEditDraw, Payload::Refused},
    {effEditMouse, Payload::Refused},
    {effEditKey, Payload::Refused},
    {effEditIdle, Payload::Refused},
    {effEditTop, Payload::Refused},
    {effEditSleep, Payload::Refused},
    // Pointers that are not data this side has (or that nothing in the host
    // fills: speaker arrangements, offline tasks, vendor calls): sent without one.
    {effOpen, Payload::None},
    {effClose, Payload::None},
    {effSetProgram, Payload::None},
    {effGetProgram, Payload::None},
    {effGetVu, Payload::None},
    {effSetSampleRate, Payload::None},
    {effSetBlockSize, Payload::None},
    {effMainsChanged, Payload::None},
    {effIdentify, Payload::None},
    {effCanBeAutomated, Payload::None},
    {effGetNumProgramCategories, Payload::None},
    {effCopyProgram, Payload::None},
    {effConnectInput, Payload::None},
    {effConnectOutput, Payload::None},
    {effGetPlugCategory, Payload::None},
    {effGetCurrentPosition, Payload::None},
    {effGetDestinationBuffer, Payload::None},
    {effOfflineNotify, Payload::None},
    {effOfflinePrepare, Payload::None},
    {effOfflineRun, Payload::None},
    {effProcessVarIo, Payload::None},
    {effSetSpeakerArrangement, Payload::None},
    {effSetBlockSizeAndSampleRate, Payload::None},
    {effSetBypass, Payload::None},
    {effGetVendorVersion, Payload::None},
    {effVendorSpecific, Payload::None},
    {effGetTailSize, Payload::None},
    {effIdle, Payload::None},
    {effGetIcon, Payload::None},
    {effSetViewPosition, Payload::None},
    {effKeysRequired, Payload::None},
    {effGetVstVersion, Payload::None},
};

constexpr bool every_opcode_once() {
    for (VstInt32 opcode = 0; opcode < kEffOpcodeCount; ++opcode) {
        int rows = 0;
        // cppcheck-suppress useStlAlgorithm ; std::count_if is not constexpr before C++20
        for (const PayloadRow& row : kPayloads) rows += row.opcode == opcode;
        if (rows != 1) return false;
    }
    return std::size(kPayloads) == static_cast<std::size_t>(kEffOpcodeCount);
}
static_assert(every_opcode_once(), "kPayloads has one row for each dispatcher opcode");

// The rows by opcode, for the lookup on every call.
struct PayloadIndex {
    Payload of[kEffOpcodeCount] = {};
    constexpr PayloadIndex() {
        for (const PayloadRow& row : kPayloads) of[row.opcode] = row.payload;
    }
};
constexpr PayloadIndex kPayloadIndex;

}  // namespace

Payload payload_of(VstInt32 opcode) {
    // An opcode past those known has no pointer this side could carry.
    return opcode >= 0 && opcode < kEffOpcodeCount ? kPayloadIndex.of[opcode] : Payload::None;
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

void ask_short_slices() {
    SchedAttr a{};
    if (syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) != 0 || a.policy != SCHED_OTHER) return;
    a.size = sizeof a;
    a.flags = 0;
    a.runtime = kShortSliceNs;
    // Refused or not understood (an older kernel): the default slices stay.
    syscall(SYS_sched_setattr, 0, &a, 0);
}

void Link::post(std::atomic<std::uint32_t>& seq, std::atomic<std::uint32_t>& other_sleeping) {
    seq.fetch_add(1, std::memory_order_seq_cst);
    // The waiter says it sleeps before it looks at seq a last time: either it
    // sees the new value or this sees it sleeping (both seq_cst).
    if (other_sleeping.load(std::memory_order_seq_cst)) futex_wake(seq);
}

double Link::spin_for(double spin_s) const {
    return spin_s > 0 && steady_spins && steady_ >= kSteadyShare ? std::max(spin_s, kSpinSteady) : spin_s;
}

void Link::learn(double waited) { steady_ += ((waited <= kSpinSteady ? 1.0 : 0.0) - steady_) * kSteadyWeight; }

Wait Link::wait(std::atomic<std::uint32_t>& seq, std::uint32_t seen, std::atomic<std::uint32_t>& sleeping,
                std::atomic<std::uint32_t>& my_cpu, const std::atomic<std::uint32_t>& other_cpu, double spin_s,
                double timeout_s, pid_t child_pid, pid_t parent_pid, const WaitHooks* hooks) {
    const double start = now();
    spin_s = spin_for(spin_s);
    // Looked at between single pauses: a pause may take over a hundred cycles.
    while (seq.load(std::memory_order_acquire) == seen && now() - start <= spin_s && !shares_cpu(other_cpu))
        for (int i = 0; i < 32 && seq.load(std::memory_order_acquire) == seen; ++i) cpu_relax();
    if (seq.load(std::memory_order_acquire) != seen) {
        // A wait that never spins (a span's) says nothing of how soon calls are answered.
        if (spin_s > 0) learn(now() - start);
        working_on(my_cpu);
        return Wait::Ready;
    }
    sleeping.store(1, std::memory_order_seq_cst);
    Wait result = Wait::Ready;
    while (seq.load(std::memory_order_seq_cst) == seen) {
        if (hooks && hooks->interrupted && hooks->interrupted()) {
            result = Wait::Interrupted;
            break;
        }
        double slice = parent_pid > 0 ? kChildSliceSeconds : kParentSliceSeconds;
        if (timeout_s >= 0) {
            const double left = start + timeout_s - now();
            if (left <= 0) {
                result = Wait::TimedOut;
                break;
            }
            slice = std::min(slice, left);
        }
        if (hooks && hooks->sleeping) hooks->sleeping();
        futex_wait(seq, seen, slice);
        if (hooks && hooks->woken) hooks->woken();
        if (seq.load(std::memory_order_seq_cst) != seen) break;
        if (gone(socket_) || child_ended(child_pid) || (parent_pid > 0 && getppid() != parent_pid)) {
            result = Wait::Ended;
            break;
        }
    }
    sleeping.store(0, std::memory_order_seq_cst);
    // An answer that came just before the end still counts.
    if (seq.load(std::memory_order_acquire) != seen) {
        if (result == Wait::Ready && spin_s > 0) learn(now() - start);
        working_on(my_cpu);
        return Wait::Ready;
    }
    return result;
}

}  // namespace isolated
}  // namespace sondrel
