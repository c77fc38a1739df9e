/*
 * Builds the library's error values and throws std::logic_error for broken preconditions. The
 * factories pick the case and its payload, the constructor renders the message once, and what()
 * only returns that stored text.
 */
#include "TarnuCrypto/TarnuCryptoError.h"

#include <fmt/format.h>

#include <stdexcept>

namespace tarnu {

namespace {

std::string describe(TarnuCryptoError::Code code, std::uint64_t chunk, std::int64_t expected, std::int64_t got) {
    using Code = TarnuCryptoError::Code;
    // There is no default label, so a compiler that checks enum switches can point out a new Code
    // without a message. The return after the switch catches values outside the enum.
    switch (code) {
        case Code::authenticationFailed:
            // For an object that is not a file chunk the number printed is noChunk,
            // 18446744073709551615.
            return fmt::format("chunk {} failed authentication (tampered or wrong key)", chunk);
        case Code::badChunkLength:
            return fmt::format("chunk {} has {} bytes, expected {}", chunk, got, expected);
        case Code::wrongPassphrase:
            return "wrong passphrase";
        case Code::badRecoveryKey:
            return "recovery key is malformed or its checksum doesn't match";
        case Code::corruptVault:
            return "vault file is corrupt";
        case Code::badWrappedKey:
            return "the workspace key doesn't open with this identity (wrong person, workspace or key version, or "
                   "damaged)";
        case Code::badPublicKey:
            return "not an X25519 public key";
    }
    return "unknown cryptography error";
}

}  // namespace

// `describe` gets the parameters, not the members, so it doesn't depend on the order of
// initialisation.
TarnuCryptoError::TarnuCryptoError(Code code, std::uint64_t chunk, std::int64_t expected, std::int64_t got)
    : code_(code), chunk_(chunk), expected_(expected), got_(got), description_(describe(code, chunk, expected, got)) {}

TarnuCryptoError TarnuCryptoError::authenticationFailed(std::uint64_t chunk) {
    return TarnuCryptoError(Code::authenticationFailed, chunk);
}

TarnuCryptoError TarnuCryptoError::badChunkLength(std::uint64_t chunk, std::int64_t expected, std::int64_t got) {
    return TarnuCryptoError(Code::badChunkLength, chunk, expected, got);
}

void preconditionFailure(const char* what) { throw std::logic_error(std::string("precondition failed: ") + what); }

}  // namespace tarnu
