#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace tarnu {

// The one error of the cryptography library. Openers report every way a
// sealed object can fail to open as `authenticationFailed`, so callers (and
// attackers) never learn whether the key, the purpose, the context or the
// bytes were wrong.
class TarnuCryptoError : public std::exception {
  public:
    enum class Code {
        authenticationFailed,
        badChunkLength,
        wrongPassphrase,
        badRecoveryKey,
        corruptVault,
        badWrappedKey,
        badPublicKey,
    };

    // The chunk number of objects that are not file chunks.
    static constexpr std::uint64_t noChunk = UINT64_MAX;

    static TarnuCryptoError authenticationFailed(std::uint64_t chunk = noChunk);
    static TarnuCryptoError badChunkLength(std::uint64_t chunk, std::int64_t expected, std::int64_t got);
    static TarnuCryptoError wrongPassphrase() { return TarnuCryptoError(Code::wrongPassphrase); }
    static TarnuCryptoError badRecoveryKey() { return TarnuCryptoError(Code::badRecoveryKey); }
    static TarnuCryptoError corruptVault() { return TarnuCryptoError(Code::corruptVault); }
    static TarnuCryptoError badWrappedKey() { return TarnuCryptoError(Code::badWrappedKey); }
    static TarnuCryptoError badPublicKey() { return TarnuCryptoError(Code::badPublicKey); }

    Code code() const { return code_; }
    // Payloads; zero for the cases that carry none.
    std::uint64_t chunk() const { return chunk_; }
    std::int64_t expected() const { return expected_; }
    std::int64_t got() const { return got_; }

    const char* what() const noexcept override { return description_.c_str(); }

    // Same case with equal payloads.
    bool operator==(const TarnuCryptoError& other) const {
        return code_ == other.code_ && chunk_ == other.chunk_ && expected_ == other.expected_ && got_ == other.got_;
    }

  private:
    explicit TarnuCryptoError(Code code, std::uint64_t chunk = 0, std::int64_t expected = 0, std::int64_t got = 0);

    Code code_;
    std::uint64_t chunk_;
    std::int64_t expected_;
    std::int64_t got_;
    std::string description_;
};

// Violated preconditions are caller bugs, not TarnuCryptoError: they stop the
// operation with std::logic_error so that no wrapped-around arithmetic or
// malformed key ever reaches the cipher.
[[noreturn]] void preconditionFailure(const char* what);
inline void require(bool condition, const char* what) {
    if (!condition) preconditionFailure(what);
}

}  // namespace tarnu
