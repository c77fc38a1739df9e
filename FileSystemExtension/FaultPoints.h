#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace tarnu {

// Hooks for the tests that run the real program: inert unless the
// environment names them.

// When TARNU_FAULT_POINT names `point`, the process aborts there, as if it
// died at that moment.
inline void faultPoint(std::string_view point) {
    const char* wanted = std::getenv("TARNU_FAULT_POINT");
    if (wanted && point == wanted) std::abort();
}

// When TARNU_HOLD_POINTS (names separated by commas) names `point`, the
// calling thread waits there for TARNU_HOLD_MS milliseconds (200 when unset,
// at most 10 s): it widens a moment in which two threads meet, so a test of
// the whole program meets it every time.
inline void holdPoint(std::string_view point) {
    const char* listed = std::getenv("TARNU_HOLD_POINTS");
    if (!listed) return;
    std::string_view names(listed);
    bool named = false;
    while (!names.empty() && !named) {
        auto comma = names.find(',');
        named = names.substr(0, comma) == point;
        names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    }
    if (!named) return;
    long milliseconds = 200;
    if (const char* given = std::getenv("TARNU_HOLD_MS")) milliseconds = std::strtol(given, nullptr, 10);
    if (milliseconds <= 0 || milliseconds > 10'000) milliseconds = 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace tarnu
