#pragma once

// What the log format tests share: fixed people with fixed keys, entries of
// every kind to start from, and the code a reading throws.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "TarnuCore/Teams/DriveLogEntry.h"
#include "TarnuCore/Teams/HeadAttestation.h"
#include "TarnuCore/Teams/LogError.h"
#include "TarnuCore/Teams/LogJSON.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/HPKE.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu::test {

// The code `read` throws, or nothing when it returns. Any other exception
// escapes and fails the test: readers throw LogError alone.
template <class Read>
std::optional<LogError::Case> refusal(Read&& read) {
    try {
        std::forward<Read>(read)();
        return std::nullopt;
    } catch (const LogError& error) {
        return error.code();
    }
}

inline const std::optional<LogError::Case> accepted = std::nullopt;
inline const std::optional<LogError::Case> schema = LogError::Case::schema;

// Someone with keys made from fixed seeds, so signed bytes are the same on
// every run (Ed25519 signatures are deterministic).
struct Signer {
    std::string userId;
    Ed25519PrivateKey key;
    Bytes x25519;

    LogPerson person() const { return {userId, userId + "@example.com", x25519, key.publicKey()}; }
};

inline Signer fixedSigner(std::string userId, std::uint8_t seed) {
    return {std::move(userId), *Ed25519PrivateKey::fromRaw(Bytes(32, seed)),
            X25519PrivateKey::fromRaw(Bytes(32, static_cast<std::uint8_t>(seed + 0x40)))->publicKey()};
}

inline const Signer& alice() {
    static const Signer signer = fixedSigner("alice", 0x01);
    return signer;
}
inline const Signer& bob() {
    static const Signer signer = fixedSigner("bob", 0x02);
    return signer;
}

inline const std::string teamId = "0123456789abcdef0123456789abcdef";
inline const std::string accessId = "3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f";
inline const std::string deviceId = "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

// A team entry after the genesis, signed by alice.
inline TeamLogEntry teamEntry(TeamOp::Payload op) {
    return {teamId, 7, Bytes(32, 0x70), 1'700'000'000, "alice", {std::move(op)}};
}

inline TeamOp::Genesis plainGenesis() {
    return {Bytes(32, 0xa5), alice().person(), {{1, Bytes(32, 0x71)}}, "Field notes", std::nullopt, std::nullopt};
}

inline TeamLogEntry genesisEntry(TeamOp::Genesis genesis, std::string by = "alice") {
    return {std::nullopt, 1, std::nullopt, 1'700'000'000, std::move(by), {std::move(genesis)}};
}

inline KeyPendingOp keyChange(std::vector<std::string> recipients) {
    return {2, Bytes(32, 0x72), std::move(recipients), Bytes(16, 0x16)};
}

inline DriveLogEntry driveEntry(DriveOp::Payload op) {
    return {teamId, accessId, 3, Bytes(32, 0x30), 1'700'000'100, "alice", {5, Bytes(32, 0x50)}, {std::move(op)}};
}

inline DriveLogEntry driveGenesisEntry() {
    return {teamId,
            accessId,
            1,
            std::nullopt,
            1'700'000'100,
            "alice",
            {5, Bytes(32, 0x50)},
            {DriveOp::Genesis{
                Bytes(32, 0xd5), {{"alice", DriveRole::editor}, {"bob", DriveRole::viewer}}, Bytes(32, 0x81)}}};
}

inline HeadAttestation attestation() { return {teamId, {7, Bytes(32, 0x77)}, 1'700'000'200, deviceId}; }

// A text of `count` UTF-8 bytes.
inline std::string ofBytes(std::size_t count, char c = 'u') { return std::string(count, c); }

}  // namespace tarnu::test
