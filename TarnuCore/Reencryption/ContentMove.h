#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Reencryption/ContentRef.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCrypto/ChunkCipher.h"

namespace tarnu {

// Moves ONE stored content object of a drive from the key that seals it to
// the drive's new content key: same content id, a new object at the key the
// new key selects, the old object left in place for the sweep. The plaintext
// passes through the drive's staging folder, and every state between steps
// stays on disk or in the store, so a run that stops anywhere (quit, crash,
// lost network, stop) continues on the next call without fetching or sending
// again what was done:
//
//   found                                   next run
//   nothing, no new object                  download, upload
//   nothing, new object complete            its last chunk opens: done
//   nothing, new object of another size     download, upload replaces it
//   partial plain file                      download again, upload
//   complete plain file, no upload state    the store decides; else upload it
//   complete plain file and upload state    no question; the upload resumes
//   upload state, partial or no plain file  download again; upload resumes
//
// The staging folder is 0700 and its files 0600, each opened without
// following a link in its place, relative to the folder's descriptor. The
// step changes no catalogue: the caller records the new key once it returns.
struct ContentMove {
    // Plaintext bytes of each part of the upload, rounded down to whole chunks.
    static constexpr std::int64_t partBytes = 8'388'608;
    static constexpr int concurrentParts = 3;
    // Free space kept beyond a staged copy, so a move never fills the disk.
    static constexpr std::uint64_t spaceMargin = std::uint64_t{64} << 20;

    ContentRef ref;
    // The drive's new content key and its vault (DriveKeys::newContent).
    NewContentKey newKey;
    // The drive and workspace: old vaults, object keys, the store.
    DriveKeys keys;
    // The drive's staging folder (stagingFolder); made when first needed.
    std::filesystem::path staging;
    // The session of the download's ranged reads; none: the fetcher's own.
    std::optional<HTTPSession> rangeSession;
    // Bytes free to this user in a folder; none when it cannot be told (the
    // download then goes ahead). statvfs unless replaced (tests).
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeSpace = systemFreeSpace;
    // A copy into another drive: the id the new object gets (it names the
    // staged files, salts the new file key and places the object) and the
    // source drive's keys, which open and place the old object under the
    // reference's own id. None: the reference's id and `keys`.
    std::optional<UUID> newId;
    std::optional<DriveKeys> sourceKeys;

    // Returns once the new object is stored. Throws CancellationError when
    // stopped before it starts (downloads and uploads under way end as they
    // end on a stop), ReencryptionError badContent naming the drive for a
    // reference that describes no stored object and noSpace before a
    // download that would not fit, DriveClientError noKey (the old key
    // version) before any file when the old key is not held here, and the
    // download's, the upload's and the file system's errors unchanged,
    // leaving the staged files for the next call.
    void run(std::stop_token stop = {}) const;

    // The stored size of the new object; ReencryptionError badContent
    // naming the drive for a reference that describes none.
    std::uint64_t expectedStoredSize() const;
    // 8 MiB of chunks per part, at least 1.
    static int chunksPerPart(std::int64_t chunkSize);
    // Where the staging folders of every drive live: the container's
    // "Reencrypt" folder; none without a container.
    static std::optional<std::filesystem::path> stateDirectory();
    // `stateDirectory` joined with "<workspace id>-<lower-case drive id>".
    // The workspace id comes from the service and other computers, so it is
    // taken only as one safe component: ReencryptionError badWorkspaceId
    // (naming the drive) otherwise.
    static std::filesystem::path stagingFolder(const std::filesystem::path& stateDirectory, const Workspace& workspace,
                                               const DriveInfo& drive);
    // The staged files of one content object, by lower-case id.
    static std::string plainName(const UUID& content);
    static std::string uploadStateName(const UUID& content);
    // Removes a staging folder and the files in it, never following a link;
    // a missing folder is no error. Answers the first failure.
    static std::error_code removeStaging(const std::filesystem::path& staging);
    // The drive's record as the list holds it now (Workspace::current); a
    // drive the list no longer holds has its staging folder removed before
    // the noSuchDrive error is passed on, so nothing of its plaintext stays.
    static DriveInfo currentDrive(const Workspace& workspace, const DriveInfo& drive,
                                  const std::filesystem::path& stateDirectory, std::stop_token stop = {});
    static std::optional<std::uint64_t> systemFreeSpace(const std::filesystem::path& folder);

  private:
    // True when the new object is there with the expected size and its last
    // chunk opens under the new key (an object of the right size could be
    // anything, and once it is recorded the original is swept).
    bool alreadyMoved(const ChunkCipher& cipher, const std::string& newObjectKey, std::uint64_t expected,
                      std::stop_token stop) const;
};

}  // namespace tarnu
