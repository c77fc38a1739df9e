#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>

#include "TarnuFinderSync/SerialQueue.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;

// From now on, poll fails with EINVAL on the calling thread (only).
bool failPollOnThisThread() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_poll
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_poll, 2, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ppoll, 1, 0),          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A worker whose wait fails ends, and the queue then says so at once
// instead of taking work that would never run.
TEST(SerialQueue, AWorkerWhoseWaitFailsTurnsWorkAway) {
    SerialQueue queue;
    bool failing = false;
    ASSERT_TRUE(queue.sync([&] { failing = failPollOnThisThread(); }, 20s));
    if (!failing) GTEST_SKIP() << "seccomp filters are not available";

    std::atomic<bool> late{false};
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.sync([&] { late = true; }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    queue.async([&] { late = true; });
    queue.stop();
    EXPECT_FALSE(late);
}

}  // namespace
}  // namespace tarnu
