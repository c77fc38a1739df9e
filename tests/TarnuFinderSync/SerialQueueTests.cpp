#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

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
    pid_t worker = 0;
    ASSERT_TRUE(queue.sync(
        [&] {
            worker = static_cast<pid_t>(::syscall(SYS_gettid));
            failing = failPollOnThisThread();
        },
        20s));
    if (!failing) GTEST_SKIP() << "seccomp filters are not available";
    // Work queued before the worker next waits would still run; its next
    // wait fails at once and ends it.
    const auto task = std::filesystem::path("/proc/self/task") / std::to_string(worker);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(std::filesystem::exists(task)) << "the worker did not end";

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
