// The link's waits between two threads over one shared area: every answer is
// seen, whether the waiter spins (the other side elsewhere), sleeps at once
// (the other side said it works on the waiter's CPU), or had been spinning
// long on a run of quick answers when one comes late.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "native/formats/vst2/isolated_link.h"

namespace {

using namespace sondrel::isolated;

struct Pair {
    Link parent, child;
    Pair() {
        int sockets[2];
        const int area = memfd_create("link-test", MFD_CLOEXEC);
        EXPECT_GE(area, 0);
        EXPECT_EQ(ftruncate(area, static_cast<off_t>(kInitialArea)), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
        EXPECT_TRUE(parent.open(sockets[0], area));
        EXPECT_TRUE(child.open(sockets[1], dup(area)));
    }
};

// The child answers each request with its number; the parent checks each,
// the late ones (every late_every-th, 0: none) after 20 ms.
void round_trips(Pair& pair, int count, int late_every, bool same_cpu) {
    Header* h = pair.parent.header();
    std::thread child([&] {
        Header* c = pair.child.header();
        for (std::uint32_t seen = 0; seen < static_cast<std::uint32_t>(count); ++seen) {
            ASSERT_EQ(pair.child.wait(c->request_seq, seen, c->child_sleeping, c->child_cpu, c->parent_cpu,
                                      kSpinQuery, 10.0),
                      Wait::Ready);
            if (late_every && (seen + 1) % static_cast<std::uint32_t>(late_every) == 0) usleep(20000);
            c->reply.result = c->request.value;
            pair.child.post(c->reply_seq, c->parent_sleeping);
        }
    });
    for (int i = 0; i < count; ++i) {
        // A side that works on this CPU: the parent's waits never spin.
        if (same_cpu) h->child_cpu.store(static_cast<std::uint32_t>(sched_getcpu()) + 1);
        const std::uint32_t seen = h->reply_seq.load();
        h->request.value = i;
        pair.parent.post(h->request_seq, h->child_sleeping);
        ASSERT_EQ(pair.parent.wait(h->reply_seq, seen, h->parent_sleeping, h->parent_cpu, h->child_cpu,
                                   kSpinProcess, 10.0),
                  Wait::Ready);
        ASSERT_EQ(h->reply.result, i);
    }
    child.join();
    EXPECT_NE(h->parent_cpu.load(), 0u);  // each side says where it went on to work
    EXPECT_NE(h->child_cpu.load(), 0u);
}

TEST(IsolatedLink, EveryAnswerIsSeenWhetherTheWaiterSpinsOrSleeps) {
    for (const bool same_cpu : {false, true}) {
        for (const int late_every : {0, 25}) {
            Pair pair;
            round_trips(pair, 100, late_every, same_cpu);
        }
    }
}

}  // namespace
