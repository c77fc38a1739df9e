// Uploads of local files into a drive. Per upload key the state directory
// holds "<key>.json" (the content id, until the file is in the catalogue),
// "<key>.upload.json" (the uploader's resumable state) and "<key>.lock",
// which keeps two uploads of the same key from sharing those files at once.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "TarnuCore/Catalog/CatalogMerge.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCore/Scopes/ScopeError.h"
#include "TarnuCore/Workspace/DriveRegistry.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

namespace {

namespace fs = std::filesystem;

// An exclusive flock on "<key>.lock", held for the whole upload. The file is
// unlinked while still locked when the upload ends; a waiter that then gets
// the lock on the unlinked file sees that the path no longer names its file
// and starts over, so two holders never coexist.
class UploadLock {
  public:
    UploadLock(const fs::path& path, const std::stop_token& stop) : path_(path) {
        for (;;) {
            throwIfCancelled(stop);
            UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path.string());
            while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK && errno != EINTR) {
                    throw std::system_error(errno, std::generic_category(), "flock " + path.string());
                }
                if (!sleepFor(std::chrono::milliseconds(50), stop)) throw CancellationError();
            }
            struct stat held {};
            struct stat named {};
            if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                fd_ = std::move(fd);
                return;
            }
        }
    }
    ~UploadLock() {
        ::unlink(path_.c_str());
        // Closing the descriptor releases the lock.
    }
    UploadLock(const UploadLock&) = delete;
    UploadLock& operator=(const UploadLock&) = delete;

  private:
    fs::path path_;
    UniqueFd fd_;
};

// Shortest text that reads back as the same double, with ".0" on whole numbers.
std::string shortestDouble(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

int DriveClient::chunksPerPart(std::int64_t chunkSize) {
    if (chunkSize < 1 || chunkSize > uploadPartBytes) return 1;
    return static_cast<int>(uploadPartBytes / chunkSize);
}

std::string DriveClient::uploadKey(const fs::path& source, const std::vector<std::string>& parent,
                                   std::string_view name, std::uint64_t size, double modified, std::int64_t chunkSize) {
    auto components = parent;
    components.emplace_back(name);
    std::string text = fs::absolute(source).lexically_normal().string() + "\n" + DrivePath::joined(components) + "\n" +
                       std::to_string(size) + "\n" + shortestDouble(modified) + "\n" + std::to_string(chunkSize);
    auto digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return hexLower(ByteView(digest.data(), 12));
}

DriveClient::Entry DriveClient::upload(const fs::path& source, std::string_view destination,
                                       const fs::path& stateDirectory, std::int64_t chunkSize, Progress progress,
                                       std::stop_token stop) const {
    if (chunkSize < 1) throw std::invalid_argument("the chunk size of an upload must be at least 1");
    const std::string targetText(destination);

    // The source: a regular file, never a link followed elsewhere.
    struct stat attributes {};
    if (::lstat(source.c_str(), &attributes) != 0) {
        throw std::system_error(errno, std::generic_category(), "stat " + source.string());
    }
    if (!S_ISREG(attributes.st_mode)) throw DriveClientError::badPath(source.string());
    const auto size = static_cast<std::uint64_t>(attributes.st_size);
    const double modified =
        static_cast<double>(attributes.st_mtim.tv_sec) + static_cast<double>(attributes.st_mtim.tv_nsec) / 1e9;

    const DriveSnapshot current = snapshot();

    // Where the file goes.
    auto components = DrivePath::components(targetText);
    std::string name = source.filename().string();
    std::vector<std::string> parent;
    if (targetText.ends_with('/') || components.empty()) {
        parent = components;
    } else {
        std::optional<SyncItem> found;
        try {
            found = current.resolve(components);
        } catch (const DriveClientError&) {
            found.reset();
        }
        if (found && found->folder) {
            parent = components;
        } else {
            name = components.back();
            parent.assign(components.begin(), components.end() - 1);
        }
    }
    DrivePath::validateName(name);

    const std::string key = uploadKey(source, parent, name, size, modified, chunkSize);
    fs::create_directories(stateDirectory);
    const UploadLock lock(stateDirectory / (key + ".lock"), stop);

    // The content id, kept until the file is in the catalogue so that the
    // same call after an interruption continues the same object.
    const fs::path idFile = stateDirectory / (key + ".json");
    std::optional<UUID> contentId;
    {
        std::error_code ignored;
        if (auto text = readFile(idFile, ignored)) {
            contentId = UUID::parse(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
        }
    }
    if (!contentId) contentId = UUID::random();
    {
        auto text = contentId->uppercased();
        if (auto error = writeFileAtomically(
                idFile, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600)) {
            throw std::system_error(error, "write " + idFile.string());
        }
    }

    // The refusals the catalogue rewrite would give, before any byte is sent.
    const DriveInfo chosen = target();
    if (drive) {
        if (auto wait = workspace.waitReason(*drive)) throw *wait;
    }
    if (workspace.folderScope && workspace.folderScope->access == ScopeAccess::read) throw ScopeError::readOnly();
    const DriveKeys driveKeys = keys();
    const auto newContent = driveKeys.newContent();
    if (!newContent) throw DriveAccessError::notOnDrive(chosen.name);

    const std::string objectKey = driveKeys.objectKey(*contentId, newContent->key);
    const ChunkCipher cipher(newContent->vault.fileKey(*contentId), *contentId, ChunkLayout(size, chunkSize));
    EncryptedUploader uploader(source, cipher, store(), objectKey, stateDirectory / (key + ".upload.json"),
                               chunksPerPart(chunkSize), uploadConcurrentParts, nullptr, std::move(progress));
    uploader.upload(stop);

    const Placement placement{
        parent, name, *contentId, size, chunkSize, newContent->key.scope, newContent->key.version, UUID::random()};
    SyncManifest written;
    try {
        written = commit([&](SyncItems& live) { placeFile(placement, live, CatalogClock::now()); }, stop);
    } catch (...) {
        try {
            store()->deleteObject(objectKey);
        } catch (...) {
            // The object stays; the sweep of unreferenced content takes it.
        }
        removeQuietly(idFile);
        throw;
    }
    removeQuietly(idFile);

    for (const auto& [id, item] : written.items) {
        if (!item.deleted && item.contentId == contentId) return {item, written.path(id)};
    }
    throw DriveClientError::notFound(targetText);
}

}  // namespace tarnu
