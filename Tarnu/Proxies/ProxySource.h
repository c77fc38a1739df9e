#pragma once

// The file side of editing proxies on the computer that makes them: whether
// the drive's staged copy of a clip is whole, a download of the stored,
// chunk-encrypted original into a local file (ranged GETs of about 8 MiB,
// every chunk authenticated), the hidden "Proxy" folder beside the clip,
// and publishing a finished proxy into the drive under a hidden partial name
// first, so the drive never shows half a proxy under its final name.
//
// Drive paths come from catalogues other computers wrote: every open,
// create and rename on the mounted volume is beneath the mount's descriptor
// (openBeneath), never a joined path string. The download reads the store
// directly and leaves the chunk cache alone. Stateless; safe from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

class ProxySource {
  public:
    // A refusal; what() is the sentence the proxy pass logs.
    class Failure : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    // The store answered a window with a status other than 206 (200 only
    // for a window at byte 0) or with too few bytes.
    class BadResponse : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    struct Download {
        std::string key;
        // The identity the file key and the cipher are bound to.
        UUID fileId;
        std::uint64_t plaintextSize = 0;
        std::int64_t chunkSize = 0;
        // Tried in this order until one opens the first chunk.
        std::vector<Vault> vaults;
        std::shared_ptr<ObjectStore> store;
        // An existing local file; the plaintext is written from byte 0.
        std::filesystem::path destination;
    };

    struct Environment {
        HTTPSession session = HTTPSession::shared();
        std::shared_ptr<Clock> clock = Clock::system();
        // The drive-use clock; the download holds between windows while a
        // drive was read within `quiet`. Nothing: never holds.
        std::function<std::optional<std::chrono::system_clock::time_point>()> lastActivity;
    };

    static constexpr std::uint64_t windowBytes = 8'388'608;
    static constexpr std::int64_t linkLifetime = 3600;
    static constexpr std::chrono::seconds renewLinkAfter{3000};
    static constexpr std::chrono::seconds requestTimeout{120};
    static constexpr std::chrono::seconds quiet{2};
    static constexpr std::chrono::seconds pause{1};
    // The name of the list GTK and KDE file managers read the hidden names
    // of a folder from.
    static constexpr std::string_view hiddenList = ".hidden";

    // The file exists with exactly `size` bytes, at least 99% of them
    // allocated (a sparse copy is not whole).
    static bool isComplete(const std::filesystem::path& file, std::uint64_t size);

    // Writes the original's plaintext to the destination in file order.
    // Throws Failure (no key, a chunk that does not authenticate, a chunk
    // size below 1), BadResponse, the store's and transport's errors, and
    // CancellationError. The destination keeps what was written so far.
    static void download(const Download& input, std::stop_token stop, const Environment& environment);

    // Makes the drive folder `folderPath` beneath `root` when nothing is
    // there, and hides it; an existing folder is left as it is. Throws
    // std::system_error.
    static void makeHiddenFolder(int root, std::string_view folderPath);

    // Adds the last component of `path` to, or removes it from, the
    // `.hidden` list of its folder (rewritten whole under a temporary name).
    // Errors are ignored: hiding is a courtesy to the file manager.
    static void setInvisible(int root, std::string_view path, bool on);

    // Copies the local `source` to "." + name + ".partial" beside the drive
    // path `destinationPath`, then renames it into place, replacing what is
    // there. Makes the hidden folder first. Throws std::system_error.
    static void publish(const std::filesystem::path& source, int root, std::string_view destinationPath);

    // Writes `bytes` beside `path` under a temporary name and renames it to
    // the last component of `path`, so a reader sees the old or the new file
    // whole. Throws std::system_error.
    static void replaceFile(int root, std::string_view path, std::string_view bytes);
};

}  // namespace tarnu
