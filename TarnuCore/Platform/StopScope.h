#pragma once

#include <stop_token>

namespace tarnu {

// The stop token of the work running on this thread, for the blocking calls
// under it whose interface takes none (the object store's): the transfer a
// store call makes inside the scope ends with CancellationError once the
// work is stopped, rather than when its peer answers or times out.
class StopScope {
  public:
    explicit StopScope(std::stop_token stop);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;
    // The innermost scope's token on this thread; one that never stops outside any.
    static std::stop_token current();

  private:
    std::stop_token previous_;
};

}  // namespace tarnu
