/*
 * Shrinks a large buffer to its whole 2 MiB pages and advises the kernel on those, called directly
 * or as the crypto library's hook.
 */
#include "TarnuCore/Platform/HugePages.h"

#include <sys/mman.h>

#include <cstdint>

#include "TarnuCrypto/FreshBuffers.h"

namespace tarnu {

void preferHugePages(void* data, std::size_t size) noexcept {
    constexpr std::uintptr_t hugePage = 2u << 20;
    if (!data || size < 4 * hugePage) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // The start rounds up and the end down: 8 MiB starting at 3 MiB gives 4 to 10 MiB.
    const auto begin = (start + hugePage - 1) & ~(hugePage - 1);
    const auto end = (start + size) & ~(hugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void installHugePageHint() noexcept { setFreshBufferHook(&preferHugePages); }

}  // namespace tarnu
