#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu {

// What a log signature is for. The signed message starts with the purpose's
// label, so a signature made for one kind of record never verifies as another.
enum class LogPurpose { entry, resolve, abandon, attest, owner };

inline constexpr std::array<LogPurpose, 5> allLogPurposes = {
    LogPurpose::entry, LogPurpose::resolve, LogPurpose::abandon, LogPurpose::attest, LogPurpose::owner};

// The purpose's label (its raw value), ending with a line feed.
std::string_view rawValue(LogPurpose purpose);
// Exactly one of the five labels, or nothing.
std::optional<LogPurpose> logPurposeFromRawValue(std::string_view text);
// The label followed directly by the data.
Bytes logMessage(LogPurpose purpose, ByteView data);

namespace LogSignature {

// Throws only when the platform's signing fails.
Bytes sign(ByteView data, LogPurpose purpose, const Ed25519PrivateKey& key);
// Never throws: a signature that is not 64 bytes or a key that is not a raw
// 32-byte Ed25519 public key is false.
bool verify(ByteView signature, ByteView data, LogPurpose purpose, ByteView signingKey) noexcept;
// SHA-256 of exactly these bytes, no label: the hash that chains entries.
SHA256Digest hash(ByteView data);

}  // namespace LogSignature

// One signed log entry as the service stores and serves it: both fields are
// standard base64 texts, kept exactly as received.
struct LogObject {
    std::string entry;
    std::string sig;

    static LogObject fromBytes(ByteView entry, ByteView sig);
    static LogObject signing(ByteView entry, LogPurpose purpose, const Ed25519PrivateKey& key);
    // Reads JSON (not necessarily canonical, at most 65536 bytes) holding
    // exactly the string members entry and sig; fails with JCSError.
    static LogObject parsing(ByteView json);

    // The entry (at least one byte) and the 64-byte signature, or nothing when
    // either text is not their strict base64.
    std::optional<std::pair<Bytes, Bytes>> decoded() const;
    // The canonical JSON of the object.
    Bytes encoded() const;

    bool operator==(const LogObject&) const = default;
};

}  // namespace tarnu

template <>
struct std::hash<tarnu::LogObject> {
    std::size_t operator()(const tarnu::LogObject& object) const noexcept {
        return std::hash<std::string>()(object.entry) * 31 + std::hash<std::string>()(object.sig);
    }
};
