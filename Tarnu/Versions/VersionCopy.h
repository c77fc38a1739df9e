#pragma once

// Turns one kept earlier version of a drive file into a read-only local file
// and opens it: checks that the version's object is still stored, fetches it
// in ranged batches of at most four chunks, opens each chunk with the drive's
// keys and writes the plaintext chunk by chunk into a new file under
// "<cache>/Tarnu Versions/<8 hex digits>/". Nothing of the drive changes.
//
// Every copy lands under a name that was free: its folder is made new (never
// an existing one) and its file is created exclusively, so a copy never
// replaces a file. Copies older than a day are swept by the next copy.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "Tarnu/Versions/VersionFormat.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Workspace/DriveKeys.h"

namespace tarnu {

// The failures of the versions panel's two actions; what() is the user text.
class VersionCopyError : public std::runtime_error {
  public:
    enum class Case { noStore, gone, download, notConnected, noKey };
    explicit VersionCopyError(Case failure);
    Case failure() const { return failure_; }
    static std::string_view text(Case failure);

  private:
    Case failure_;
};

namespace VersionCopy {

// Chunks per ranged request: memory holds one batch of stored chunks.
inline constexpr std::uint64_t batchChunks = 4;
inline constexpr std::int64_t linkLifetime = 3600;
inline constexpr std::chrono::seconds keepCopiesFor{86'400};

struct Environment {
    // One ranged GET; the shared HTTP session by default.
    std::function<HTTPResponse(HTTPRequest, std::stop_token)> fetch;
    // Opens the finished copy with its default application; xdg-open by default.
    std::function<void(const std::filesystem::path&)> openFile;
    // The versions folder; folderURL() by default.
    std::filesystem::path folder;
    // The time the sweep measures against; the system's by default.
    std::function<Date()> now;
    DateStyle dateStyle;
};

// "Tarnu Versions" in the user's cache folder ($XDG_CACHE_HOME, else ~/.cache).
std::filesystem::path folderURL();

// Removes the copy folders of `folder` made more than a day before `now`
// (by their modification time, which is when their one file was created),
// read-only files and all. Never fails.
void sweep(const std::filesystem::path& folder, Date now);

// "report (D).pdf", "README (D)", ".config.json (D)" where D is the saved
// time in medium date and short time, ':' written '.' and '/' written '-'.
// A '/' or NUL of the name becomes '-' and a long name is shortened, so the
// result is always one file name of at most 255 bytes.
std::string copyName(std::string_view name, Date saved, const DateStyle& style = {});

// Makes the copy and opens it; returns its path. `progress` gets the share
// of chunks written after each batch (1 after the last). Throws
// VersionCopyError (noKey, gone, download) or the store's, network's,
// cipher's or file system's own error; a partial file stays for the sweep.
std::filesystem::path open(const SyncVersion& version, std::string_view name, const DriveKeys& keys,
                           const std::function<void(double)>& progress, const Environment& environment = {},
                           std::stop_token stop = {});

}  // namespace VersionCopy
}  // namespace tarnu
