#pragma once

// Byte counts as a person reads them, the way file managers show file sizes:
// decimal units (1 KB is 1,000 bytes), kilobytes whole, megabytes with one
// decimal and larger units with two, trailing zeros dropped. The unit is
// chosen after rounding, so a count that rounds up to 1,000 of one unit is
// written as 1 of the next (999,999 bytes is "1 MB", never "1000 KB").
// Every screen and log line a person reads writes byte counts with this.

#include <cstdint>
#include <string>

namespace tarnu {

struct ByteCount {
    // The rounded figure ("1.5"), its unit ("GB", "byte", "bytes"), the
    // number of bytes one of that unit holds (1 for bytes) and the decimals
    // the unit is written with.
    std::string number;
    std::string unit;
    std::uint64_t unitBytes = 1;
    int decimals = 0;
};

ByteCount byteCount(std::uint64_t bytes);

// `bytes` as a figure in the unit of `count`, with that unit's decimals:
// "0.5" of a "3.4 GB", so that a part and its whole always compare.
std::string byteCountNumber(std::uint64_t bytes, const ByteCount& count);

// "0 bytes", "1 byte", "999 bytes", "12 KB", "13.1 MB", "1.25 GB", "2 TB".
std::string byteCountText(std::uint64_t bytes);

}  // namespace tarnu
