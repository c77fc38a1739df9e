#pragma once

// The records of the signed log, head, abandon and invite-code endpoints.
// Signed objects pass through as the two base64 texts of a LogObject, never
// decoded or re-encoded here: the callers verify them. Reached as
// TarnuAPI::LogPage and so on.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/LogObject.h"

namespace tarnu::api {

// A signed object as the service stores it.
struct StoredEntry {
    std::string entry;
    std::string sig;

    static StoredEntry from(const LogObject& object) { return {object.entry, object.sig}; }
    LogObject object() const { return {entry, sig}; }
    bool operator==(const StoredEntry&) const = default;
};

// The head of a log as the service sees it.
struct ServiceHead {
    std::int64_t seq = 0;
    std::optional<std::string> hash;
    bool operator==(const ServiceHead&) const = default;
};

// One page of a team or drive log, with the head of the whole log.
struct LogPage {
    struct Row {
        std::int64_t seq = 0;
        std::string entry;
        std::string sig;
        bool operator==(const Row&) const = default;
    };

    std::vector<Row> entries;
    ServiceHead head;

    // The rows' objects in the order of the rows.
    std::vector<LogObject> objects() const;
    bool operator==(const LogPage&) const = default;
};

// What the service holds for the caller about a key change in progress.
struct PendingReply {
    struct Pending {
        std::int64_t version = 0;
        std::string hash;  // base64
        std::vector<std::string> recipients;
        std::string pendingId;
        std::string by;
        std::int64_t at = 0;
        bool operator==(const Pending&) const = default;
    };

    std::optional<Pending> pending;
    std::optional<std::string> wrapped;  // base64 of the key wrapped for the caller
    bool operator==(const PendingReply&) const = default;
};

// One wrapped key of a hand-over, sent to the service.
struct PendingWrap {
    // Keeps the base64 text of the wrapped key.
    PendingWrap(std::string userId, ByteView wrapped);

    std::string userId;
    std::string wrapped;
    bool operator==(const PendingWrap&) const = default;
};

// A head attestation one member's device posted.
struct HeadRow {
    std::string userId;
    std::string device;
    std::string entry;
    std::string sig;
    bool operator==(const HeadRow&) const = default;
};

// The short-code exchange of one e-mailed invite, as the service relays it;
// every text is base64.
struct InviteCode {
    std::string commit;
    std::string x25519;
    std::string ed25519;
    std::optional<std::string> nonceA;
    std::optional<std::string> nonceJ;

    // The decoded material, or nothing unless every present text is strict
    // base64 of exactly 32 bytes (a malformed nonce is not dropped silently).
    std::optional<TeamApproval::Code> relayed() const;
    bool operator==(const InviteCode&) const = default;
};

void to_json(nlohmann::json& json, const StoredEntry& entry);
void from_json(const nlohmann::json& json, StoredEntry& entry);
void from_json(const nlohmann::json& json, ServiceHead& head);
void from_json(const nlohmann::json& json, LogPage::Row& row);
void from_json(const nlohmann::json& json, LogPage& page);
void from_json(const nlohmann::json& json, PendingReply::Pending& pending);
void from_json(const nlohmann::json& json, PendingReply& reply);
void to_json(nlohmann::json& json, const PendingWrap& wrap);
void from_json(const nlohmann::json& json, HeadRow& row);
void from_json(const nlohmann::json& json, InviteCode& code);

}  // namespace tarnu::api
