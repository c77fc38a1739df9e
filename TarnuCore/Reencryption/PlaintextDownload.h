#pragma once

#include <cstdint>

namespace tarnu::PlaintextDownload {

// The largest stored object read with one whole-object request (an object
// of exactly this size still is); larger ones are read in ranges and never
// held whole.
inline constexpr std::uint64_t wholeReadLimit = 33'554'432;
inline constexpr int chunksPerRequest = 4;
inline constexpr int requestsInFlight = 3;
// Lifetime asked for each link of the ranged reads, in seconds.
inline constexpr std::int64_t linkLifetime = 3600;

}  // namespace tarnu::PlaintextDownload
