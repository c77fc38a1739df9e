#pragma once

// Source files and read-back for the encrypted uploader's tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/ChunkCipher.h"

namespace tarnu::test {

inline constexpr std::uint64_t MiB = 1 << 20;

// Pseudo-random bytes that differ with `seed`.
inline Bytes pattern(std::size_t size, std::uint64_t seed) {
    Bytes bytes(size);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

inline void writeBytes(const std::filesystem::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The stored object of `plaintext` as the uploader writes it: every chunk
// sealed in order.
inline Bytes encrypt(const ChunkCipher& cipher, ByteView plaintext) {
    const auto& layout = cipher.layout();
    Bytes stored;
    stored.reserve(layout.ciphertextSize());
    for (std::uint64_t i = 0; i < layout.chunkCount(); ++i) {
        const auto start = i * static_cast<std::uint64_t>(layout.chunkSize());
        auto sealed = cipher.seal(plaintext.subspan(start, layout.plaintextLength(i)), i);
        stored.insert(stored.end(), sealed.begin(), sealed.end());
    }
    return stored;
}

// Opens every chunk of a stored object; a test failure when its size is not
// the layout's.
inline Bytes decrypt(const ChunkCipher& cipher, ByteView stored) {
    Bytes plaintext;
    const auto& layout = cipher.layout();
    EXPECT_EQ(stored.size(), layout.ciphertextSize());
    if (stored.size() != layout.ciphertextSize()) return plaintext;
    plaintext.reserve(layout.plaintextSize());
    for (std::uint64_t i = 0; i < layout.chunkCount(); ++i) {
        auto range = layout.ciphertextRange(i);
        auto chunk = cipher.open(stored.subspan(range.lower, range.count()), i);
        plaintext.insert(plaintext.end(), chunk.begin(), chunk.end());
    }
    return plaintext;
}

}  // namespace tarnu::test
