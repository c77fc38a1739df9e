#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TarnuCore/Scopes/FolderScope.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// What the owner's computers know of one agent folder scope they gave out:
// its keys, the one-time join secret, the computer that joined with its
// pairing key, whether the owner let it in, which key versions were handed
// over and when it was revoked. Kept only in the sealed scope list.
struct ScopeRecord {
    using Date = std::chrono::system_clock::time_point;

    struct Agent {
        std::string name;
        Bytes publicKey;   // X25519, 32 bytes
        Bytes signingKey;  // Ed25519, 32 bytes
        Date joined;

        // The key text the owner compares with what the joined computer shows.
        std::string fingerprint() const;
        bool operator==(const Agent&) const = default;
    };

    UUID id;
    UUID driveId;
    UUID folderId;
    ScopeAccess access = ScopeAccess::read;
    std::string label;
    Date created;
    std::optional<Date> expires;
    std::map<std::int64_t, Bytes> keys;
    std::vector<std::int64_t> granted;  // ascending
    std::optional<Bytes> joinSecret;
    std::optional<Agent> agent;
    std::optional<Bytes> pairKey;
    // None until a computer pairs; false until the owner lets it in.
    std::optional<bool> confirmed;
    std::optional<Date> revoked;

    bool isLive(Date now) const;
    // The owner let the joined computer in: `confirmed` true, or a record of
    // an older program without `confirmed` that already handed keys over.
    // A record without `confirmed` and without granted keys was never
    // checked by anyone and waits like a joined one.
    bool isLetIn() const;
    // A computer joined and the owner has not let it in yet.
    bool awaitingConfirmation() const { return agent.has_value() && !isLetIn(); }
    std::optional<SymmetricKey> key(std::int64_t version) const;
    // The highest granted version with its key; nothing when none is granted
    // or that version has no key.
    std::optional<std::pair<std::int64_t, Vault>> newestGranted() const;
    // Every usable key, highest version first.
    std::vector<std::pair<std::int64_t, Vault>> keyVaults() const;

    bool operator==(const ScopeRecord&) const = default;
};

// The owner's sealed list of scope records, in the order they were made.
struct ScopeList {
    static constexpr std::int64_t currentFormat = 1;

    std::int64_t format = currentFormat;
    std::vector<ScopeRecord> scopes;

    ScopeList() = default;
    explicit ScopeList(std::vector<ScopeRecord> records) : scopes(std::move(records)) {}

    // The first record of that id.
    const ScopeRecord* find(const UUID& id) const;
    ScopeRecord* find(const UUID& id);

    // Compact JSON with sorted keys: dates whole-second ISO 8601 in UTC,
    // bytes padded standard base64, ids upper case, key versions as decimal
    // member names.
    Bytes encode() const;
    // Throws std::invalid_argument for bytes that are not such a list (a
    // required member missing, a value of another type or shape).
    static ScopeList decode(ByteView json);

    bool operator==(const ScopeList&) const = default;
};

// The service's view of one scope; never stored.
struct ScopeServiceInfo {
    using Date = std::chrono::system_clock::time_point;

    struct Join {
        Bytes publicKey;
        Bytes signingKey;
        std::string name;
        Bytes proof;
        Date joined;
        bool operator==(const Join&) const = default;
    };

    UUID id;
    std::optional<Join> agent;
    // The versions of the wraps the service holds, in its order.
    std::vector<std::int64_t> keyVersions;
    bool revoked = false;

    bool operator==(const ScopeServiceInfo&) const = default;
};

}  // namespace tarnu
