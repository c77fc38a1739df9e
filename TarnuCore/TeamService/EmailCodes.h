#pragma once

// The records each side keeps of the six-digit code exchange of an e-mailed
// invite, one small JSON file each in the "invite-codes" folder of the team
// service's state folder: the joiner's nonce and the two public keys it
// committed to; the admin's nonce and the commitment it first saw. The joiner's nonce stays on the joiner's computer
// until the joiner reveals it; it is never logged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

struct JoinerCode {
    Bytes nonceJ;   // 32 random bytes
    Bytes x25519;   // the joiner's raw key-agreement public key
    Bytes ed25519;  // the joiner's raw signing public key
    // The admin nonce this computer revealed its own nonce against, kept
    // before the reveal goes out: the one code it will ever show rests on it,
    // so that a relay cannot learn the joiner's nonce and then pick another.
    std::optional<Bytes> nonceA;
    // The invite the commitment and code are bound to. Files written before
    // codes named their invite have none: their exchange is begun again.
    std::optional<std::string> inviteId;

    // Nothing for a missing file or one that does not hold the first three
    // values as standard base64 (files written before "nonceA" have none).
    static std::optional<JoinerCode> read(const std::filesystem::path& file);
    // Makes the folders (0700) and writes the file atomically, 0600. Throws
    // std::system_error when either fails. An absent nonceA is left out.
    void save(const std::filesystem::path& file) const;
    bool operator==(const JoinerCode&) const = default;
};

// The admin's record: the nonce this computer published and the commitment
// and keys it first saw, against which every later relay is held.
struct AdminCode {
    Bytes nonceA;  // 32 random bytes
    std::optional<Bytes> commit;
    std::optional<Bytes> x25519;
    std::optional<Bytes> ed25519;
    // The invite the commitment was checked against; none in files written
    // before codes named their invite.
    std::optional<std::string> inviteId;

    // Nothing for a missing file or one without a base64 "nonceA".
    static std::optional<AdminCode> read(const std::filesystem::path& file);
    // As JoinerCode::save; absent values are left out.
    void save(const std::filesystem::path& file) const;
    bool operator==(const AdminCode&) const = default;
};

// The file of one kind ("join", "approve") and invite id under `stateDirectory`:
// "invite-codes/<kind>-<id>.json", the id kept to ASCII letters, digits, "-"
// and "_" so that it is always one file name inside that folder.
std::filesystem::path codeFile(const std::filesystem::path& stateDirectory, std::string_view kind,
                               std::string_view inviteId);

}  // namespace tarnu
