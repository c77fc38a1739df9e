#pragma once

#include <functional>
#include <thread>

namespace tarnu {

// Work of a volume operation that may wait long (fetching a stored file
// before it is rewritten, waiting for staging room) runs on a thread of its
// own, so the kernel's request threads never wait in it. The task owns what
// it touches through shared pointers (the volume, the item, the reply).
inline void runOnWorker(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace tarnu
