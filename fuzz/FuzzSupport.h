#pragma once

// What the fuzz programs share: the input as bytes and as text, one fixed
// vault to seal what the fuzzer writes (so the decoders behind a seal see
// its bytes, not only failed openings), and the report of a broken promise.
// A broken promise aborts: libFuzzer counts that as a crash and keeps the
// input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu::fuzz {

inline ByteView bytes(const std::uint8_t* data, std::size_t size) { return ByteView(data, size); }

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

inline const Vault& fixedVault() {
    static const Vault vault(SymmetricKey(Bytes(SymmetricKey::size, 0x5a)));
    return vault;
}

[[noreturn]] inline void broken(const char* promise) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

inline void expect(bool holds, const char* promise) {
    if (!holds) broken(promise);
}

}  // namespace tarnu::fuzz
