#pragma once

// What a thread needs to know of the processors it runs on: how many it may
// use, and how to wait on one in a loop.

#include <sched.h>

#include <thread>

namespace tarnu {

// The processors this process may run on, which a container or `taskset`
// narrows; all the machine's where that cannot be learnt, and at least one.
inline int usableProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? static_cast<int>(all) : 1;
}

// Tells the processor this thread is waiting in a loop, so that it spends
// less and leaves its core's other thread more.
inline void pauseInLoop() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace tarnu
