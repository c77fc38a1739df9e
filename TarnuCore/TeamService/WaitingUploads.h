#pragma once

// An upload to a team drive held back on this computer while the team may not
// be written, and the files that keep it: in the team's waiting folder
// "<state folder>/waiting/<team id>/", the record "<ID>.json" and a private
// copy of the content "<ID>.data" (ID the upload's id in upper-case UUID
// text). Content copies are plaintext copies of the person's files, so they
// are 0600 in a 0700 folder whatever the source's mode.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "TarnuCore/Drive/DrivePath.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

struct WaitingUpload {
    UUID id;
    std::string workspaceId;
    UUID driveId;
    // The destination as the caller gave it, handed unchanged to the drive
    // client when the upload is sent.
    std::string path;
    // The source file's name: the name of the file the drive client is given.
    std::string name;
    std::uint64_t size = 0;  // 0 when the source's size could not be read
    std::chrono::system_clock::time_point queued;

    bool operator==(const WaitingUpload&) const = default;

    // Compact JSON, keys in field order, ids in upper-case text, `queued` to
    // whole seconds.
    Bytes encoded() const;
    // Every key required; nothing for anything else (a fraction of a second
    // in `queued` included).
    static std::optional<WaitingUpload> decode(ByteView bytes);

    std::string recordName() const { return id.uppercased() + ".json"; }
    std::string dataName() const { return id.uppercased() + ".data"; }
    std::string sendFolderName() const { return "send-" + id.uppercased(); }
};

// What an upload that may be held back came to.
struct UploadOutcome {
    struct Uploaded {
        core::DriveEntry entry;
    };
    struct Waiting {
        WaitingUpload upload;
        TeamError reason;
    };
    std::variant<Uploaded, Waiting> value;
};

}  // namespace tarnu
