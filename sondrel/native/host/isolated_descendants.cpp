#include "native/host/isolated_descendants.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace sondrel {
namespace isolated {
namespace {

// A /proc path built without the formatting functions, which a signal handler may not call.
class ProcPath {
public:
    ProcPath& text(const char* s) {
        while (*s && n_ < sizeof buf_ - 1) buf_[n_++] = *s++;
        buf_[n_] = 0;
        return *this;
    }
    ProcPath& number(long v) {
        char digits[24];
        int k = 0;
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0);
        while (k > 0 && n_ < sizeof buf_ - 1) buf_[n_++] = digits[--k];
        buf_[n_] = 0;
        return *this;
    }
    const char* c_str() const { return buf_; }

private:
    char buf_[96] = {};
    std::size_t n_ = 0;
};

ssize_t read_some(int fd, char* buf, std::size_t size) {
    ssize_t got = 0;
    while ((got = read(fd, buf, size)) < 0 && errno == EINTR) {
    }
    return got;
}

// Calls each(n) for every decimal number in the file, in order.
template <class Each>
void each_number_in(const char* path, Each&& each) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[512];
    long value = 0;
    bool in_number = false;
    for (ssize_t got = 0; (got = read_some(fd, buf, sizeof buf)) > 0;) {
        for (ssize_t i = 0; i < got; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                value = value * 10 + (buf[i] - '0');
                in_number = true;
            } else if (in_number) {
                each(value);
                value = 0;
                in_number = false;
            }
        }
    }
    if (in_number) each(value);
    close(fd);
}

// Calls each(tid) for every thread of pid: a child belongs to the thread that forked it.
template <class Each>
void each_thread(pid_t pid, Each&& each) {
    const int fd = open(ProcPath().text("/proc/").number(pid).text("/task").c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buf[2048];
    for (long got = 0; (got = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
        // Each entry: inode (8 bytes), offset (8), its length (2), type (1), the name.
        for (long at = 0; at < got;) {
            unsigned short length = 0;
            std::memcpy(&length, buf + at + 16, sizeof length);
            const char* name = buf + at + 19;
            long tid = 0;
            bool digits = *name != 0;
            for (const char* c = name; *c && digits; ++c) {
                digits = *c >= '0' && *c <= '9';
                tid = tid * 10 + (*c - '0');
            }
            if (digits) each(static_cast<pid_t>(tid));
            at += length ? length : got;
        }
    }
    close(fd);
}

// Neither dead nor gone.
bool running(pid_t pid) {
    const int fd = open(ProcPath().text("/proc/").number(pid).text("/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[256];
    const ssize_t got = read_some(fd, buf, sizeof buf);
    close(fd);
    // "pid (name) S ...": the state follows the last ')', as the name may hold any character.
    ssize_t close_at = -1;
    for (ssize_t i = 0; i < got; ++i)
        if (buf[i] == ')') close_at = i;
    if (close_at < 0 || close_at + 2 >= got) return false;
    const char state = buf[close_at + 2];
    return state != 'Z' && state != 'X' && state != 'x';
}

// The processes one round keeps to look under: one found past them is killed
// all the same, and what it started is met in a later round, re-parented to
// the root once its parents have died.
constexpr int kMostPending = 1024;
constexpr int kRounds = 5000;  // a millisecond apart

// Sends SIGKILL to every live descendant of root; returns how many there were.
int kill_round(pid_t root) {
    pid_t pending[kMostPending];
    int waiting = 0, found = 0;
    pending[waiting++] = root;
    while (waiting > 0) {
        const pid_t parent = pending[--waiting];
        each_thread(parent, [&](pid_t tid) {
            const ProcPath children = ProcPath().text("/proc/").number(parent).text("/task/").number(tid).text(
                "/children");
            each_number_in(children.c_str(), [&](long number) {
                const auto child = static_cast<pid_t>(number);
                if (!running(child)) return;
                kill(child, SIGKILL);
                ++found;
                if (waiting < kMostPending) pending[waiting++] = child;
            });
        });
    }
    return found;
}

}  // namespace

bool become_subreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

void end_descendants(pid_t root) {
    for (int round = 0; round < kRounds && kill_round(root) > 0; ++round) {
        // The killed take a moment to die, and what they started comes up to the root as they do.
        timespec pause{0, 1000000};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace isolated
}  // namespace sondrel
