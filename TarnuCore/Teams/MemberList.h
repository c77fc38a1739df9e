#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

struct IdentityKey;

// A team's record of who belongs to it and with which public keys, and of
// the keys of people who left (so that what they signed earlier can still be
// attributed to them). Stored as one object every holder of a team key can
// open, members.enc: JSON keys are the field names, dates whole-second ISO
// 8601 texts.
//
// The list is sealed, not signed: anyone holding a team key can rewrite it.
// So it is trusted for signers and members' keys only in a team without
// signed history; a team with a signed log takes them from the verified log
// (Workspace::logSigners) and never from here.
struct MemberList {
    struct Entry {
        std::string userId;
        std::string email;  // as it was when the entry was made
        // Standard base64 of the raw X25519 and Ed25519 public keys.
        std::string publicKey;
        std::optional<std::string> signingKey;
        std::chrono::system_clock::time_point added{};

        // Both public keys of the identity.
        static Entry make(std::string userId, std::string email, const IdentityKey& identity,
                          std::chrono::system_clock::time_point added);
        // Raw keys; no signing key when none is given.
        static Entry make(std::string userId, std::string email, ByteView publicKey, std::optional<ByteView> signingKey,
                          std::chrono::system_clock::time_point added);

        // The decoded keys: nothing unless the text is strict standard base64
        // of exactly 32 bytes.
        std::optional<Bytes> publicKeyData() const;
        std::optional<Bytes> signingKeyData() const;
        // "XXXX XXXX XXXX XXXX" of the keys; nothing without a usable public key.
        std::optional<std::string> fingerprint() const;

        bool operator==(const Entry&) const = default;
    };

    std::int64_t format = 1;
    std::string workspaceId;
    std::vector<Entry> members;
    std::optional<std::vector<Entry>> former;

    // Format 1, no former entries.
    static MemberList make(std::string workspaceId, std::vector<Entry> members = {});

    // The first current entry of the user; former entries are not searched.
    std::optional<Entry> entry(const std::string& userId) const;
    // The Ed25519 key recorded for the user, current or former; nothing when
    // there is none or it does not decode to 32 bytes.
    std::optional<Bytes> signingKey(const std::string& userId) const;
    // Inserts or replaces the user's entry: afterwards the user is a member
    // exactly once and not among the former, and members are ordered by
    // `added`, earliest first (equal times keep their order).
    void put(const Entry& entry);
    // Keeps the members whose ids are in the set, in their order, and moves
    // the others to the end of `former`, replacing any older former entry of
    // theirs. Nothing changes when everyone is kept.
    void keepOnly(const std::set<std::string>& userIds);

    bool operator==(const MemberList&) const = default;
};

void to_json(nlohmann::json& json, const MemberList::Entry& entry);
void from_json(const nlohmann::json& json, MemberList::Entry& entry);
void to_json(nlohmann::json& json, const MemberList& list);
void from_json(const nlohmann::json& json, MemberList& list);

}  // namespace tarnu
