#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TarnuCore/Platform/HugePages.h"
#include "TarnuCrypto/FreshBuffers.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu {
namespace {

constexpr std::uintptr_t kHugePage = 2u << 20;

// Whether the kernel marks the mapping that holds `address` as advised for
// huge pages ("hg" among its VmFlags in /proc/self/smaps).
bool advised(std::uintptr_t address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
            inside = from <= address && address < to;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return (line + " ").find(" hg ") != std::string::npos;
        }
    }
    return false;
}

TEST(HugePages, OnlyTheWholeHugePagesOfALargeBufferAreAdvised) {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage"))
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    // One mapping with room for every case; each case takes its own stretch,
    // starting a little past a huge-page boundary.
    constexpr std::size_t length = 64u << 20;
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    const auto base = (reinterpret_cast<std::uintptr_t>(mapping) + kHugePage - 1) & ~(kHugePage - 1);

    struct Case {
        std::size_t start, size;  // from base
        bool interiorAdvised;
    };
    const Case cases[] = {
        {4096, 12u << 20, true},                // unaligned both ends: pages 1 to 5 only
        {20u << 20, 8u << 20, true},            // aligned, exactly the smallest size advised
        {32u << 20, (8u << 20) - 4096, false},  // just below it: left alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " size " << c.size);
        const std::uintptr_t from = base + c.start, to = from + c.size;
        preferHugePages(reinterpret_cast<void*>(from), c.size);
        const std::uintptr_t firstWhole = (from + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t endWhole = to & ~(kHugePage - 1);
        EXPECT_EQ(advised(firstWhole), c.interiorAdvised);
        EXPECT_EQ(advised(endWhole - 1), c.interiorAdvised);
        // The partial pages at either end stay as they were.
        if (from < firstWhole) {
            EXPECT_FALSE(advised(from));
        }
        if (endWhole < to) {
            EXPECT_FALSE(advised(to - 1));
        }
    }
    ::munmap(mapping, length);
}

TEST(HugePages, OnceInstalledASealedCatalogueGetsHugePages) {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage"))
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    const auto previous = setFreshBufferHook(nullptr);
    auto key = SymmetricKey::generate();
    const Bytes plaintext(12u << 20, 0x5a);
    auto inside = [](const Bytes& buffer) {
        return (reinterpret_cast<std::uintptr_t>(buffer.data()) + 2 * kHugePage - 1) & ~(kHugePage - 1);
    };
    auto bare = AESGCM::seal(key, plaintext, {});
    EXPECT_FALSE(advised(inside(bare)));
    installHugePageHint();
    auto sealed = AESGCM::seal(key, plaintext, {});
    EXPECT_TRUE(advised(inside(sealed)));
    auto opened = AESGCM::open(key, sealed, {});
    ASSERT_TRUE(opened);
    EXPECT_TRUE(advised(inside(*opened)));
    EXPECT_EQ(*opened, plaintext);
    setFreshBufferHook(previous);
}

}  // namespace
}  // namespace tarnu
