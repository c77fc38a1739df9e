#pragma once

// Making a share link out of what the user picked: the files it shares (with
// their names inside the link), the sealed manifest, the owner's sealed
// note and the body of the create request. Plain C++ without Qt; everything
// but `createLink` is a computation over values.

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveIndex.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Service/ShareRecords.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCrypto/ShareKey.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

// How long a link lives, in seconds.
enum class ShareExpiry : std::int64_t { day = 86400, week = 604800, month = 2592000 };
inline constexpr std::array<ShareExpiry, 3> allShareExpiries{ShareExpiry::day, ShareExpiry::week, ShareExpiry::month};
std::optional<ShareExpiry> shareExpiryFromRaw(std::int64_t seconds);

// The owner's note of a link, stored at the service only sealed with the
// owner's vault: the service never learns the fragment.
struct ShareOwnerBox {
    std::string title;
    // The key fragment exactly as it stands in the link.
    std::string secret;

    bool operator==(const ShareOwnerBox&) const = default;
};
void to_json(nlohmann::json& json, const ShareOwnerBox& box);
// Both keys required as strings; throws nlohmann::json's errors.
void from_json(const nlohmann::json& json, ShareOwnerBox& box);

// The content keys of the personal drive's files.
struct PersonalKeyring {
    Vault vault;
    SymmetricKey key(const UUID& content) const { return vault.fileKey(content); }
};

namespace ShareBuilder {

inline constexpr std::size_t maxFiles = 2000;

// What the user picked in one drive.
struct Pick {
    DriveScope drive;
    // Files and folders, in the order picked.
    std::vector<DriveEntry> selected;
    // Over the drive's whole catalogue.
    DriveIndex index;
};

// What one link shares.
struct Selection {
    struct File {
        // "/"-separated, unique within the selection ignoring letter case.
        std::string path;
        DriveEntry entry;
        DriveScope drive;
        bool operator==(const File&) const = default;
    };
    std::string title;
    // In link order; 1 to maxFiles.
    std::vector<File> files;

    bool operator==(const Selection&) const = default;
};

// Why no selection can be made; `what()` is the sentence shown.
class Refusal : public std::exception {
  public:
    enum class Case { uploading, tooMany, empty };
    explicit Refusal(Case which) : case_(which) {}
    Case refusalCase() const { return case_; }
    const char* what() const noexcept override;
    bool operator==(const Refusal& other) const { return case_ == other.case_; }

  private:
    Case case_;
};

// Folders become their files, sorted as the file manager sorts names (case
// ignored, digits as numbers) and named from the folder down; a file met
// twice is shared once, under its first path. Throws Refusal: `uploading` as
// soon as a file to share is still being written or uploaded, then `empty`
// and `tooMany` once everything is walked. Without a title, the one picked
// entry's name, else "1 file" or "<n> files".
Selection selection(const std::vector<Pick>& picks, const std::optional<std::string>& title);

// `path` unchanged when its lower-case form is not taken, else the first free
// "<stem> <n>.<ext>" from n = 2; the form used is added to `taken` (which
// holds lower-case paths).
std::string uniqueName(const std::string& path, std::set<std::string>& taken);

// The MIME type of a file-name extension (given without its dot), or nothing
// when none is known.
using TypeOf = std::function<std::optional<std::string>(std::string_view extension)>;

ShareManifest manifest(const std::vector<Selection::File>& files, const PersonalKeyring& keyring,
                       const std::string& title, std::chrono::system_clock::time_point now, const TypeOf& typeOf);

// The body of the create request and the fragment that completes the link.
struct MadeShare {
    NewShare body;
    std::string fragment;
};

// A fresh share key (with a password when one is given and not empty), the
// sealed manifest and owner box. Throws the sealing's errors; never partial.
MadeShare makeShare(const std::string& title, const std::vector<Selection::File>& files,
                    const std::optional<std::string>& password, ShareExpiry expiry, std::optional<std::int64_t> limit,
                    const PersonalKeyring& keyring, const Vault& vault, const TypeOf& typeOf);

// The link handed out: the service's address of the share, "#", the fragment.
// The address must be absolute https (http only on a loopback host) without
// user info, fragment, spaces or control characters, since the link goes to the clipboard and to other
// people; any other throws the client's "unexpected reply" error.
std::string link(const std::string& url, std::string_view fragment);

struct CreatedLink {
    Share share;
    std::string link;
};
// POST /v1/shares with the body; throws the client's errors.
CreatedLink createLink(TarnuAPI& api, const MadeShare& made, std::stop_token stop = {});

}  // namespace ShareBuilder
}  // namespace tarnu
