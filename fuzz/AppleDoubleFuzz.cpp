// Feeds arbitrary bytes to the AppleDouble reader the volume uses on "._"
// files copied into a drive. Malformed input must give nothing; crashes,
// sanitizer reports and large allocations are faults.
#include <cstddef>
#include <cstdint>

#include "FileSystemExtension/ExtendedAttributes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto attributes = tarnu::appleDoubleAttributes(tarnu::ByteView(data, size));
    if (attributes)
        for (const auto& [name, value] : *attributes)
            if (value.size() > size) __builtin_trap();
    return 0;
}
