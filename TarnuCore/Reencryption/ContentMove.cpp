/*
 * Moves one content object to a new key by way of a plaintext copy on disk, picking up whatever an
 * earlier run left. run first asks whether the new object is already complete, then makes sure the
 * staged plaintext has its full size, then uploads it and removes the plaintext. The files in the
 * staging folder, named after the target id, are the only state carried from one call to the next.
 * The static helpers find, name and clear that folder.
 */
#include "TarnuCore/Reencryption/ContentMove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Drive/DriveClientError.h"
#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Reader/HTTPRangeFetcher.h"
#include "TarnuCore/Reencryption/PlaintextDownload.h"
#include "TarnuCore/Reencryption/ReencryptionError.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

namespace {

namespace fs = std::filesystem;

// The size of a regular file inside the folder; none when it is missing, is
// something else or cannot be examined.
std::optional<std::uint64_t> fileSize(int folder, const std::string& name) {
    if (folder < 0) return std::nullopt;
    struct stat info {};
    // A symbolic link is examined itself, not what it points to, so it fails the regular-file test
    // and counts as no file.
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

// Unlike fileSize, this accepts anything that has the name, a link or a folder included. A failed
// lookup counts as absent.
bool exists(int folder, const std::string& name) {
    if (folder < 0) return false;
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

int ContentMove::chunksPerPart(std::int64_t chunkSize) { return DriveClient::chunksPerPart(chunkSize); }

std::uint64_t ContentMove::expectedStoredSize() const {
    auto size = ref.storedSize();
    if (!size) throw ReencryptionError::badContent(keys.drive.name, ref.chunkSize, ref.size);
    return *size;
}

std::optional<fs::path> ContentMove::stateDirectory() {
    auto container = sharedContainerURL();
    if (!container) return std::nullopt;
    return *container / "Reencrypt";
}

fs::path ContentMove::stagingFolder(const fs::path& stateDirectory, const Workspace& workspace,
                                    const DriveInfo& drive) {
    const std::string name = workspace.id.id + "-" + drive.id.lowercased();
    // The id is checked by itself because the joined name could hide a bad one: ".." would become
    // the start of a longer, ordinary-looking name.
    if (!isSafePathComponent(workspace.id.id)) throw ReencryptionError::badWorkspaceId(drive.name);
    auto joined = containedJoin(stateDirectory, name);
    if (!joined) throw ReencryptionError::badWorkspaceId(drive.name);
    return *joined;
}

std::string ContentMove::plainName(const UUID& content) { return content.lowercased() + ".plain"; }
std::string ContentMove::uploadStateName(const UUID& content) { return content.lowercased() + ".upload.json"; }

std::error_code ContentMove::removeStaging(const fs::path& staging) {
    std::error_code error;
    UniqueFd folder = openDirectory(staging, error);
    if (!folder) return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
    std::error_code first;
    for (const auto& name : listNames(folder.get())) {
        // One failure does not end the loop, so as much of the plaintext as possible is removed.
        // The first error is kept for the caller, and the folder itself then stays.
        if (auto failed = removeAt(folder.get(), name); failed && !first) first = failed;
    }
    folder = UniqueFd();
    if (first) return first;
    UniqueFd parent = openDirectory(staging.parent_path(), error);
    if (!parent) return error;
    return removeAt(parent.get(), staging.filename().string(), true);
}

DriveInfo ContentMove::currentDrive(const Workspace& workspace, const DriveInfo& drive, const fs::path& stateDirectory,
                                    std::stop_token stop) {
    throwIfCancelled(stop);
    try {
        return workspace.current(drive);
    } catch (const WorkspaceError& error) {
        if (error.kind() == WorkspaceError::Case::noSuchDrive) {
            // The error code of the removal is dropped, so a folder that could not be emptied does
            // not hide that the drive is gone.
            removeStaging(stagingFolder(stateDirectory, workspace, drive));
        }
        throw;
    }
}

std::optional<std::uint64_t> ContentMove::systemFreeSpace(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1,000 blocks of
    // 4,096 bytes give 4,096,000. Widening both first keeps the product in 64 bits.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

bool ContentMove::alreadyMoved(const ChunkCipher& cipher, const std::string& newObjectKey, std::uint64_t expected,
                               std::stop_token stop) const {
    std::optional<std::uint64_t> found;
    try {
        found = keys.workspace.store->headObject(newObjectKey);
    } catch (...) {
        // A failed question counts as no object: at worst the object is sent again.
    }
    // An absent object and a failed question both leave `found` empty, which never equals a size.
    if (found != expected) return false;
    const auto& layout = cipher.layout();
    // Empty content has no chunk to open, so the matching size is the whole check.
    if (layout.chunkCount() == 0) return true;
    const std::uint64_t last = layout.chunkCount() - 1;
    const auto tail = layout.ciphertextRange(last);
    // One ranged read of the last chunk over the object's link; a store whose
    // links are not HTTP (the demo's memory store) is read whole instead.
    std::string link;
    try {
        link = keys.workspace.store->downloadURL(newObjectKey, PlaintextDownload::linkLifetime);
    } catch (...) {
        return false;  // no link: the object is sent again
    }
    Bytes stored;
    if (link.starts_with("http://") || link.starts_with("https://")) {
        HTTPRangeFetcher fetcher(std::move(link), rangeSession, nullptr);
        stored = fetcher.fetch(tail, false, stop);
    } else {
        auto object = keys.workspace.store->getObject(newObjectKey, std::nullopt);
        if (object.kind != StoredObject::Kind::found || object.data.size() != expected) return false;
        stored.assign(object.data.begin() + static_cast<std::ptrdiff_t>(tail.lower),
                      object.data.begin() + static_cast<std::ptrdiff_t>(tail.upper));
    }
    // A stop during the read ends the move here, before a negative answer could lead on to a new
    // download.
    throwIfCancelled(stop);
    try {
        // Opened only for its authentication; the plaintext is discarded.
        cipher.open(stored, last);
        return true;
    } catch (const TarnuCryptoError& error) {
        // Bytes of the right length that are not this content under this
        // key: sent again, so that the sweep never deletes the only copy.
        if (error.code() == TarnuCryptoError::Code::authenticationFailed) return false;
        throw;
    }
}

void ContentMove::run(std::stop_token stop) const {
    throwIfCancelled(stop);
    const std::uint64_t expected = expectedStoredSize();

    const UUID target = newId.value_or(ref.id);
    const DriveKeys& source = sourceKeys ? *sourceKeys : keys;
    // Size and chunk size carry over from the old object, which is why the stored size worked out
    // from `ref` also fits the new one.
    const ChunkCipher cipher(newKey.vault.fileKey(target), target, ChunkLayout(ref.size, ref.chunkSize));
    const std::string newObjectKey = keys.objectKey(target, newKey.key);
    const std::string plain = plainName(target);
    const std::string uploadState = uploadStateName(target);

    std::error_code error;
    UniqueFd folder = openDirectory(staging, error);
    // An upload state means an upload was under way, so the store is not asked. This comes before
    // the folder is made: a finished move with no staging folder returns without creating one.
    if (!exists(folder.get(), uploadState) && alreadyMoved(cipher, newObjectKey, expected, stop)) return;

    if (!folder) {
        if (auto made = makePrivateFolders(staging)) throw std::system_error(made, "cannot make the staging folder");
        folder = openDirectory(staging, error);
        if (!folder) throw std::system_error(error, "cannot open the staging folder");
    }

    const auto staged = fileSize(folder.get(), plain);
    // A missing file has no size and so differs even from a size of 0. Only the length is compared
    // here.
    if (staged != ref.size) {
        // The old key is needed only for a download; a complete staged file can be uploaded
        // without it.
        const auto vault = source.vault(ref.key);
        if (!vault) throw DriveClientError::noKey(ref.key.version);
        if (auto available = freeSpace(staging)) {
            const std::uint64_t reclaimed = staged.value_or(0);
            // The sum stops at the maximum instead of wrapping to a small number. For a 100 MiB
            // content `needed` is 164 MiB; a partial file of 40 MiB counts as reclaimable, so 124
            // MiB free is just enough.
            const std::uint64_t needed = ref.size > UINT64_MAX - spaceMargin ? UINT64_MAX : ref.size + spaceMargin;
            if (*available + reclaimed < needed) {
                throw ReencryptionError::noSpace(keys.drive.name, needed, *available + reclaimed);
            }
        }
        source.workspace.downloadPlaintext(ref, *vault, source.objectKey(ref.id, ref.key), staging / plain,
                                           rangeSession, stop);
    }

    EncryptedUploader uploader(staging / plain, cipher, keys.workspace.store, newObjectKey, staging / uploadState,
                               chunksPerPart(ref.chunkSize), concurrentParts);
    // If this throws, the removal below is skipped and the next call finds the plaintext still
    // staged.
    uploader.upload(stop);

    // The plaintext of a private file stays on disk no longer than needed.
    removeAt(folder.get(), plain);
}

}  // namespace tarnu
