#pragma once

#include <functional>

namespace tarnu {

// What runs on the main thread once an asynchronous operation of a
// main-thread model has ended.
using Completion = std::function<void()>;

}  // namespace tarnu
