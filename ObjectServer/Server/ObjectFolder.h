#pragma once

// The object server's storage: buckets, objects and multipart uploads in one
// folder on this computer.
//
//   <root>/buckets/<bucket>/<hh>/<sha>.obj   an object
//   <root>/uploads/<upload id>/              a multipart upload: upload.json, part-00001, ...
//
// An object's file name is the SHA-256 of its key (fanned out by the first
// byte), so a key never becomes a path, whatever it holds ("/", "..", 1024
// bytes). Each object file starts with a 4 KiB header (magic and JSON: the
// key, entity tag, size, content type, time) followed by the bytes, so the
// object and what describes it change together with one rename. Every
// object and part is written to a temporary file in its final folder,
// synced, renamed into place and the folder synced: a reader sees an object
// whole or not at all, and a crash leaves at most a temporary file, which is
// never served and is swept after a day.
//
// Thread-safe. Writers of one key (a PUT, a completion, a DELETE) take that
// key's lock around the condition check and the rename, so of racing
// conditional writes exactly one wins; bytes are received before the lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ObjectServer/Server/S3Request.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// A failure of the folder itself (disk full, permissions): S3's InternalError.
class ObjectFolderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ObjectMeta {
    std::string key;
    std::string etag;  // quoted, as S3 sends it
    std::uint64_t size = 0;
    std::string contentType;
    std::int64_t mtime = 0;  // seconds since 1970
    std::string md5;         // parts: the hex MD5 of the bytes
};

struct PutCondition {
    std::optional<std::string> ifMatch;  // the current entity tag must be this one
    bool ifNoneMatch = false;            // "If-None-Match: *": the key must be free
};

class ObjectFolder {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::uint64_t headerBytes = 4096;
    static constexpr std::chrono::hours sweepAge{24};

    enum class Status {
        ok,
        noSuchBucket,
        noSuchKey,
        noSuchUpload,
        preconditionFailed,
        invalidPart,
        invalidPartOrder,
        entityTooSmall,
        badDigest,  // the bytes do not have the Content-MD5 sent
    };

    // Bytes on their way into the folder: a temporary file in the folder of
    // what they become, removed unless committed.
    class Pending {
      public:
        ~Pending();
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        // Throws ObjectFolderError when the disk refuses them.
        void write(ByteView bytes);
        std::uint64_t size() const { return size_; }

      private:
        friend class ObjectFolder;
        Pending() = default;
        std::filesystem::path folder_, temp_, final_;
        UniqueFd file_;
        std::uint64_t size_ = 0;
        struct Hashing;
        std::unique_ptr<Hashing> hashing_;
        bool committed_ = false;

      public:
        // The lower-case hex MD5 and (when asked for) SHA-256 of the bytes
        // written; call once, after the last write.
        std::string finishMD5();
        std::optional<std::string> finishSHA256();
    };

    // Creates the root (0700) and its two folders when missing.
    explicit ObjectFolder(
        std::filesystem::path root, Clock clock = [] { return std::chrono::system_clock::now(); });

    const std::filesystem::path& root() const { return root_; }

    // True when made now or already there.
    void createBucket(const std::string& bucket);
    bool bucketExists(const std::string& bucket) const;

    // Nothing when the bucket is missing. `hashPayload`: also keep a SHA-256.
    std::unique_ptr<Pending> beginObject(const std::string& bucket, const std::string& key, bool hashPayload);
    // Makes the bytes the key's object if the condition holds; `meta` gets
    // what was stored.
    Status commitObject(Pending& pending, const std::string& bucket, const std::string& key,
                        const std::string& contentType, const PutCondition& condition, ObjectMeta* meta,
                        const std::optional<std::string>& contentMD5 = std::nullopt);

    struct OpenObject {
        UniqueFd file;
        ObjectMeta meta;
        std::uint64_t dataOffset = headerBytes;
    };
    // The object as it is now; a later replace does not change what this
    // descriptor reads.
    std::optional<OpenObject> open(const std::string& bucket, const std::string& key) const;
    Status remove(const std::string& bucket, const std::string& key);

    // Keys in order, after `startAfter`, starting with `prefix`; at most
    // `maxKeys`; `truncated` tells whether more follow.
    std::vector<ObjectMeta> list(const std::string& bucket, const std::string& prefix, const std::string& startAfter,
                                 int maxKeys, bool* truncated) const;

    // Multipart uploads. Upload ids are 32 lower-case hex digits.
    std::optional<std::string> createUpload(const std::string& bucket, const std::string& key,
                                            const std::string& contentType);
    std::unique_ptr<Pending> beginPart(const std::string& uploadId, const std::string& bucket, const std::string& key,
                                       bool hashPayload);
    Status commitPart(Pending& pending, const std::string& uploadId, int partNumber, std::string* etag,
                      const std::optional<std::string>& contentMD5 = std::nullopt);
    Status complete(const std::string& uploadId, const std::string& bucket, const std::string& key,
                    const std::vector<CompletionPart>& parts, const PutCondition& condition, ObjectMeta* meta);
    Status abort(const std::string& uploadId, const std::string& bucket, const std::string& key);
    std::optional<std::vector<ObjectMeta>> listParts(const std::string& uploadId, const std::string& bucket,
                                                     const std::string& key) const;

    struct SweepCount {
        int uploads = 0;
        int temporaries = 0;
    };
    // Removes uploads untouched for a day and temporary files older than a
    // day (left by a crash or a client that went away).
    SweepCount sweep();

    // The key's object file, for tests of what lies on disk.
    std::filesystem::path objectPath(const std::string& bucket, const std::string& key) const;

  private:
    std::filesystem::path bucketPath(const std::string& bucket) const;
    std::filesystem::path uploadPath(const std::string& uploadId) const;
    std::mutex& lockFor(const std::string& bucket, const std::string& key);
    std::unique_ptr<Pending> beginIn(const std::filesystem::path& folder, const std::filesystem::path& final,
                                     bool hashPayload);
    void commitFile(Pending& pending, const ObjectMeta& meta);
    std::optional<std::pair<std::string, std::string>> uploadTarget(const std::string& uploadId) const;

    std::filesystem::path root_;
    Clock clock_;
    static constexpr std::size_t lockCount = 256;
    std::unique_ptr<std::mutex[]> locks_;
};

bool isValidUploadId(std::string_view uploadId);

}  // namespace tarnu
