#include "TarnuCrypto/FreshBuffers.h"

#include <atomic>

namespace tarnu {

namespace {
// Constant-initialised, so a hook installed from any static initialiser is
// already in place.
std::atomic<FreshBufferHook> installed{nullptr};
}  // namespace

FreshBufferHook setFreshBufferHook(FreshBufferHook hook) noexcept { return installed.exchange(hook); }

void adviseFreshBuffer(void* data, std::size_t size) noexcept {
    if (auto hook = installed.load(std::memory_order_acquire); hook && data && size > 0) hook(data, size);
}

}  // namespace tarnu
