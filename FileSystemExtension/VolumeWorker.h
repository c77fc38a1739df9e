#pragma once

#include <functional>
#include <stop_token>

#include "FileSystemExtension/BackgroundWork.h"

namespace tarnu {

// Work of a volume operation that may wait long (fetching a stored file
// before it is rewritten, waiting for staging room) runs on a thread of its
// own, so the kernel's request threads never wait in it. The task owns what
// it touches through shared pointers (the volume, the item, the reply). It is
// counted in the program's BackgroundWork, so the exit waits for it before
// the logs and pools it writes to go.
inline void runOnWorker(std::function<void()> task) {
    BackgroundWork::shared().run([task = std::move(task)](std::stop_token) { task(); });
}

}  // namespace tarnu
