#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// The system's one source of random bytes for secrets, salts, nonces and
// identifiers: OpenSSL's default generator, which seeds itself from the
// kernel's random source and seeds itself again after a fork. Safe from any
// thread; never seeded by hand. A failing source throws std::runtime_error
// rather than hand out predictable bytes.
namespace SecureRandom {

Bytes bytes(std::size_t count);
void fill(std::span<std::uint8_t> out);

}  // namespace SecureRandom

}  // namespace tarnu
