#pragma once

// The object server's storage: buckets, objects and multipart uploads in one
// folder on this computer.
//
//   <root>/buckets/<bucket>/<hh>/<sha>.obj          an object
//   <root>/buckets/<bucket>/<hh>/<sha>.<ver>.<nnnnn>  a part of a multipart object
//   <root>/uploads/<upload id>/                     a multipart upload: upload, part-00001, ...
//   <root>/uploads/<upload id>/completed            for a day after its completion, what it answered
//
// An object's file name is the SHA-256 of its key (fanned out by the first
// byte), so a key never becomes a path, whatever it holds ("/", "..", 1024
// bytes). Each object file starts with a 4 KiB header (magic and JSON: the
// key, entity tag, size, content type, time, the headers and metadata kept
// with it, a checksum the writer gave) followed by the bytes, so the object
// and what describes it change together with one rename. Every object and
// part is written to a temporary file in its final folder, synced, renamed
// into place and the folder synced (and a folder made for it, its parent
// too): a reader sees an object whole or not at all, and a crash leaves at
// most a temporary file, which is never served and goes at the next start.
//
// The file an object replaces or a removal unlinks is held open across the
// rename or unlink and let go of by the folder's disk threads (DiskPool):
// its blocks are freed after the answer, not on the way to it.
//
// A completed multipart upload is not copied: its parts' files are linked
// beside the object under names of the completion's own (a version drawn
// for it), and the object's file holds, after its header, the list of those
// parts' sizes. The links are synced before that file is renamed into
// place, so a crash leaves the object as it was or whole; links no object
// names (a completion cut off, an object replaced or removed before its
// parts went) go at the next start. An object's old parts are removed under
// its key's lock once it is replaced, and a reader opens them under that
// lock, so what it opened stays readable.
//
// An upload ends under its key's lock, where its parts are also renamed in:
// a completion or an abort (one of them, whichever comes first) removes its
// description and its parts, and a part is in the folder before that or
// refused. A completion leaves a record of the parts it was given and the
// entity tag it answered, so that the same completion sent again (its
// answer lost) answers the same for a day, as S3 does.
//
// Listing walks the bucket's keys in order from memory: the first listing of
// a bucket reads every object's header once, and writers keep the names up
// to date from then on, so a page costs the headers of its own keys only.
//
// One process owns a folder at a time (an exclusive lock on <root>/lock), so
// temporary files found at the start belong to nobody and are removed.
//
// Thread-safe. Writers of one key (a PUT, a completion, a DELETE) take that
// key's lock around the condition check and the rename, so of racing
// conditional writes exactly one wins; bytes are received before the lock.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ObjectServer/Server/DiskPool.h"
#include "ObjectServer/Server/S3Request.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

class DigestPool;

// A failure of the folder itself (disk full, permissions). `code` is the
// errno that caused it (0 when none did); what() names the step and the
// cause, never a key.
class ObjectFolderError : public std::runtime_error {
  public:
    explicit ObjectFolderError(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }
    bool diskFull() const { return code_ == ENOSPC || code_ == EDQUOT; }

  private:
    int code_;
};

struct ObjectMeta {
    std::string key;
    std::string etag;  // quoted, as S3 sends it
    std::uint64_t size = 0;
    std::string contentType;
    std::int64_t mtime = 0;  // seconds since 1970
    std::string md5;         // parts: the hex MD5 of the bytes
    // Headers sent back with the object, as the writer gave them: Cache-Control,
    // Content-Disposition, Content-Encoding, Content-Language, Expires and
    // x-amz-meta-* (names in lower case).
    HTTPHeaders headers;
    // The writer's checksum, checked on arrival: {"x-amz-checksum-crc32", base64}.
    std::optional<std::pair<std::string, std::string>> checksum;
    // A completed multipart upload kept as its parts: the completion's
    // version (16 hex digits) and how many parts; the sizes follow the header.
    struct Parts {
        std::string version;
        std::uint64_t count = 0;
        std::uint64_t listBytes = 0;  // the size list's length after the header
    };
    std::optional<Parts> parts;
};

struct PutCondition {
    std::optional<std::string> ifMatch;  // the current entity tag must be this one
    bool ifNoneMatch = false;            // "If-None-Match: *": the key must be free
};

class ObjectFolder {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::uint64_t headerBytes = 4096;
    // Uploads untouched this long are abandoned; temporary files are swept at
    // every start, and those this old at every sweep.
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
        badDigest,         // the bytes do not have the Content-MD5 sent
        metadataTooLarge,  // what describes the object does not fit its header
    };

    // Bytes on their way into the folder: a temporary file in the folder of
    // what they become, removed unless committed.
    //
    // A large body keeps the connection's thread to the write: its MD5 (the
    // entity tag) and the signature's SHA-256 are taken from the bytes
    // received by the folder's digest threads (DigestPool), and the file's
    // writeback starts while the body arrives and is synced as it goes by
    // the folder's disk threads (DiskPool), so the sync before the answer
    // waits for its last bytes only.
    class Pending {
      public:
        ~Pending();
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        // Throws ObjectFolderError when the disk refuses them. From one
        // thread at a time.
        void write(ByteView bytes);
        std::uint64_t size() const { return size_; }

      private:
        friend class ObjectFolder;
        Pending() = default;
        std::filesystem::path folder_, temp_, final_;
        UniqueFd file_;
        std::uint64_t size_ = 0;
        std::uint64_t announced_ = 0;      // the body's announced size
        std::uint64_t writebackFrom_ = 0;  // a large body's bytes not yet sent to the disk start here
        std::uint64_t syncAskedAt_ = 0;    // the size when a large body's early sync was last asked for
        std::unique_ptr<DiskPool::EarlySync> earlySync_;
        struct Hashing;
        std::unique_ptr<Hashing> hashing_;
        bool committed_ = false;

      public:
        // The lower-case hex MD5 and (when asked for) SHA-256 of the bytes
        // written; call each once, after the last write. Both throw
        // ObjectFolderError when a digest failed.
        std::string finishMD5();
        std::optional<std::string> finishSHA256();
    };

    // Creates the root (0700) and its two folders when missing, and takes the
    // folder's lock; throws ObjectFolderError when another process holds it.
    explicit ObjectFolder(
        std::filesystem::path root, Clock clock = [] { return std::chrono::system_clock::now(); });

    const std::filesystem::path& root() const { return root_; }

    // Made now or already there.
    void createBucket(const std::string& bucket);
    bool bucketExists(const std::string& bucket) const;
    struct Bucket {
        std::string name;
        std::int64_t created = 0;  // seconds since 1970
    };
    // Every bucket, by name.
    std::vector<Bucket> buckets() const;

    // Nothing when the bucket is missing. `hashPayload`: also keep a SHA-256.
    // `length`: the body's announced size (a large one is hashed beside its
    // write).
    std::unique_ptr<Pending> beginObject(const std::string& bucket, const std::string& key, bool hashPayload,
                                         std::uint64_t length = 0);
    // Whether `meta` (with the longest entity tag and size) fits an object's
    // header; checked before a body is taken.
    static bool describable(const ObjectMeta& meta);
    // Makes the bytes the key's object if the condition holds. `described`
    // gives the content type, headers and checksum to keep; `meta` gets what
    // was stored. With a condition, an object there whose header cannot be
    // read (for a reason other than its file being gone) throws
    // ObjectFolderError and nothing is written; so does `complete`.
    Status commitObject(Pending& pending, const std::string& bucket, const std::string& key,
                        const ObjectMeta& described, const PutCondition& condition, ObjectMeta* meta,
                        const std::optional<std::string>& contentMD5 = std::nullopt);

    // A stretch of an object's bytes in one file.
    struct Piece {
        UniqueFd file;
        std::uint64_t offset = 0;  // where the bytes start in the file
        std::uint64_t size = 0;
        std::uint64_t start = 0;  // where they start in the object
    };
    struct OpenObject {
        UniqueFd file;
        ObjectMeta meta;
        std::uint64_t dataOffset = headerBytes;
        // An object kept as its parts: the parts the reader reaches, in
        // order (`file` then holds the size list). Empty for an object in
        // one file.
        std::vector<Piece> pieces;
    };
    // The stretch of an object's bytes a reader will read, told from what
    // describes the object; nothing to read is a length of 0.
    struct Stretch {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    using Reach = std::function<Stretch(const ObjectMeta&)>;
    // The object as it is now; a later replace does not change what these
    // descriptors read. Of an object kept as its parts, only the parts that
    // `reach` (called once, with the key's lock held) reaches are opened,
    // every part without it. A part opened that is missing or not whole
    // throws ObjectFolderError, and so does a damaged part list.
    std::optional<OpenObject> open(const std::string& bucket, const std::string& key, const Reach& reach = {}) const;
    // With `ifMatch`, removes the object only when its entity tag is one of
    // those (preconditionFailed when there is none or it differs).
    Status remove(const std::string& bucket, const std::string& key,
                  const std::optional<std::string>& ifMatch = std::nullopt);

    // Keys in order, after `startAfter`, starting with `prefix`; at most
    // `maxKeys` entries. With a delimiter, keys holding it after the prefix
    // are rolled up into one common prefix each (ending with the
    // delimiter), which counts as one entry. `truncated` tells whether more
    // follow; `last` is the last key or common prefix given. A key whose file
    // is gone is left out; one that cannot be read for any other reason
    // throws ObjectFolderError, and so does a folder that cannot be read.
    struct Listing {
        std::vector<ObjectMeta> objects;
        std::vector<std::string> commonPrefixes;
        bool truncated = false;
        std::string last;
    };
    Listing list(const std::string& bucket, const std::string& prefix, const std::string& startAfter, int maxKeys,
                 const std::string& delimiter = {}) const;

    // Multipart uploads. Upload ids are 32 lower-case hex digits.
    // `described`: the content type and headers the object will have.
    std::optional<std::string> createUpload(const std::string& bucket, const std::string& key,
                                            const ObjectMeta& described);
    std::unique_ptr<Pending> beginPart(const std::string& uploadId, const std::string& bucket, const std::string& key,
                                       bool hashPayload, std::uint64_t length = 0);
    Status commitPart(Pending& pending, const std::string& uploadId, int partNumber, std::string* etag,
                      const std::optional<std::string>& contentMD5 = std::nullopt);
    // A completion of an upload that has ended gets noSuchUpload, unless it
    // is the completion that ended it, of the same key and parts, within a
    // day: then ok, and `meta` the key and the entity tag it gave.
    Status complete(const std::string& uploadId, const std::string& bucket, const std::string& key,
                    const std::vector<CompletionPart>& parts, const PutCondition& condition, ObjectMeta* meta);
    // noSuchUpload when a completion or another abort has ended it.
    Status abort(const std::string& uploadId, const std::string& bucket, const std::string& key);
    // The upload's parts by number; a part or folder that cannot be read
    // throws ObjectFolderError.
    std::optional<std::vector<ObjectMeta>> listParts(const std::string& uploadId, const std::string& bucket,
                                                     const std::string& key) const;

    struct SweepCount {
        int uploads = 0;
        int temporaries = 0;
    };
    // Removes uploads untouched for a day (and completed uploads' records a
    // day old) and temporary files older than a day (left by a client that
    // went away). `atStart`: every temporary file, whatever its age, and
    // what is left of uploads that ended (nothing writes them yet; they are
    // a crash's).
    SweepCount sweep(bool atStart = false);

    // The key's object file, for tests of what lies on disk.
    std::filesystem::path objectPath(const std::string& bucket, const std::string& key) const;

  private:
    std::filesystem::path bucketPath(const std::string& bucket) const;
    std::filesystem::path uploadPath(const std::string& uploadId) const;
    std::mutex& lockFor(const std::string& bucket, const std::string& key) const;
    // The files of `old`'s parts, when it was kept as parts; key's lock held.
    std::optional<OpenObject> openParts(const std::string& bucket, const std::string& key, const Reach& reach) const;
    void removeParts(const std::string& bucket, const std::string& key, const std::optional<ObjectMeta>& old);
    std::filesystem::path partPath(const std::string& bucket, const std::string& key, const std::string& version,
                                   std::uint64_t index) const;
    std::unique_ptr<Pending> beginIn(const std::filesystem::path& folder, const std::filesystem::path& final,
                                     bool hashPayload, std::uint64_t length = 0);
    void commitFile(Pending& pending, const ObjectMeta& meta);
    // The two steps of commitFile before the folder's sync: the header
    // written and the file synced; the file renamed into place.
    void syncFile(Pending& pending, const ObjectMeta& meta);
    void renameFile(Pending& pending);
    // The answer of a completion of these parts that was made before: ok
    // with the entity tag it gave, or noSuchUpload.
    Status completedBefore(const std::string& uploadId, const std::string& bucket, const std::string& key,
                           const std::vector<CompletionPart>& parts, ObjectMeta* meta) const;
    // A completed upload's end, with its record; key's lock held.
    void endUpload(const std::string& uploadId, const std::string& record);
    // Unlinks an upload's parts, their blocks freed by the disk threads.
    void releaseParts(const std::filesystem::path& folder);
    std::optional<std::pair<std::string, std::string>> uploadTarget(const std::string& uploadId) const;
    void makeFolderSynced(const std::filesystem::path& folder);

    // A bucket's keys in order, read from the headers once, on first use.
    // While one reader fills it, writers note their changes, which are
    // applied after the walk in order, so what it ends with is the folder's
    // state whatever the walk saw.
    struct KeyIndex {
        enum class State { unread, filling, ready };
        State state = State::unread;
        std::set<std::string> keys;
        std::vector<std::pair<bool, std::string>> changes;  // (added, key) while filling
    };
    KeyIndex& indexOf(const std::string& bucket) const;  // indexMutex_ held
    void noteKey(const std::string& bucket, const std::string& key, bool added);
    void fillIndex(const std::string& bucket) const;
    // Up to `count` keys or common prefixes after `cursor`, read from the
    // filled index; `resume` is where the next look starts.
    struct ListEntry {
        std::string text;
        std::string resume;
        bool commonPrefix = false;
    };
    std::vector<ListEntry> entriesAfter(const std::string& bucket, const std::string& cursor, const std::string& prefix,
                                        const std::string& delimiter, std::size_t count) const;

    std::filesystem::path root_;
    Clock clock_;
    std::shared_ptr<DigestPool> digests_;
    std::shared_ptr<DiskPool> disk_;
    UniqueFd lock_;
    static constexpr std::size_t lockCount = 256;
    std::unique_ptr<std::mutex[]> locks_;
    mutable std::mutex indexMutex_;  // guards indexes_ and every KeyIndex; never held across disk
    mutable std::condition_variable indexFilled_;
    mutable std::map<std::string, std::unique_ptr<KeyIndex>> indexes_;
};

// The S3 rule for If-Match and If-None-Match: "*" matches any entity tag;
// otherwise one of a comma-separated list, quotes and W/ aside.
bool entityTagMatches(std::string_view wanted, std::string_view etag);

bool isValidUploadId(std::string_view uploadId);

}  // namespace tarnu
