#pragma once

// One entry of a restricted drive's signed log: who may open the drive and
// with which drive role, which drives were forked from it, and its key
// changes. It is built as a team entry is (one canonical form, a strict
// reader, a writer that checks nothing) and adds the drive's access id and
// the head of the team log the signer had verified.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TarnuCore/RestrictedDrives/RestrictedDriveTypes.h"
#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/JCS.h"
#include "TarnuCrypto/LogObject.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu {

// The operation a drive entry carries, in the fixed order of its kinds.
struct DriveOp {
    struct Person {
        std::string userId;
        DriveRole role = DriveRole::viewer;
        bool operator==(const Person&) const = default;
    };
    struct Genesis {
        Bytes salt;                  // 32 bytes
        std::vector<Person> people;  // 1 to 1000, ascending by user id
        Bytes d;                     // 32 bytes: the hash of drive key version 1
        bool operator==(const Genesis&) const = default;
    };
    struct Fork {
        std::string driveId;  // the drive forked from this one
        bool operator==(const Fork&) const = default;
    };
    struct Add {
        std::string userId;
        DriveRole role = DriveRole::viewer;
        bool operator==(const Add&) const = default;
    };
    struct Role {
        std::string userId;
        DriveRole role = DriveRole::viewer;
        bool operator==(const Role&) const = default;
    };
    struct Remove {
        std::string userId;
        bool operator==(const Remove&) const = default;
    };
    struct Key {
        std::int64_t version = 0;
        Bytes pendingId;  // 16 bytes
        bool operator==(const Key&) const = default;
    };
    // Changes nothing but the team head the log stands on: written after a
    // team entry that took someone's standing away, it keeps what he wrote
    // before (the writer had seen it) and, as no later entry may name an
    // older team head, refuses what he writes from the head he lost it at.
    struct Pin {
        bool operator==(const Pin&) const = default;
    };

    using Payload = std::variant<Genesis, Fork, Add, Role, Remove, KeyPendingOp, Key, Pin>;
    Payload payload;

    // "genesis", "fork", "add", "role", "remove", "keyPending", "key", "pin".
    std::string_view name() const;

    bool operator==(const DriveOp&) const = default;
};

struct DriveLogEntry {
    std::string team;           // the team's workspace id
    std::string access;         // the drive's access id, a lower-case UUID
    std::int64_t seq = 0;       // 1-based
    std::optional<Bytes> prev;  // absent exactly on the genesis
    std::int64_t at = 0;        // whole seconds since 1970; TeamLogEntry::atNow over the previous drive entry
    std::string by;
    LogHead teamRef;  // the team log head the entry is written against
    DriveOp op;

    JSONValue json() const;
    Bytes bytes() const;
    // The log-entry purpose, shared with team entries.
    LogObject signedWith(const Ed25519PrivateKey& key) const;
    // Throws LogError schema for every value `json` would not write, and
    // nothing else.
    static DriveLogEntry fromJSON(const JSONValue& json);

    bool operator==(const DriveLogEntry&) const = default;
};

}  // namespace tarnu
