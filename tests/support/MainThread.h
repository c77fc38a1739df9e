#pragma once

// Waiting for the work main-thread models queue, in the suites of the Qt
// models. Header-only, so the support library itself links no Qt.

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

namespace tarnu::test {

// Runs queued main-thread work until `done` holds; false when it does not
// within `limit` of real time (workers and fake services run on their own
// threads).
inline bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::yield();
    }
    return true;
}

// Runs the queued main-thread work that is ready now.
inline void drain() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

}  // namespace tarnu::test
