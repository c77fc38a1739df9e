#include "ObjectServer/Server/ObjectFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ObjectServer/Server/DigestPool.h"
#include "TarnuCore/ObjectStore/SigV4.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view magic = "TSO1\n";
constexpr std::string_view tempPrefix = ".tmp-";

[[noreturn]] void fail(const std::string& what) {
    int code = errno;
    throw ObjectFolderError(fmt::format("{}: {}", what, std::strerror(code)), code);
}

std::string randomHex(std::size_t bytes) {
    Bytes random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw ObjectFolderError("no random bytes for a name");
    return hexLower(random);
}

void syncFolder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) fail("sync " + folder.string());
}

// True when the folder was made now.
bool makeFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) fail("create " + folder.string());
    return false;
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        ssize_t wrote = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            fail("write");
        }
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
        offset += static_cast<std::uint64_t>(wrote);
    }
}

// Nothing when the description does not fit the header.
std::optional<std::string> encodeHeader(const ObjectMeta& meta) {
    nlohmann::json json = {{"key", hexLower(asBytes(meta.key))}, {"etag", meta.etag},   {"size", meta.size},
                           {"contentType", meta.contentType},    {"mtime", meta.mtime}, {"md5", meta.md5}};
    if (!meta.headers.empty()) {
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [name, value] : meta.headers) headers.push_back({name, value});
        json["headers"] = std::move(headers);
    }
    if (meta.checksum) json["checksum"] = {meta.checksum->first, meta.checksum->second};
    if (meta.parts)
        json["parts"] = {
            {"version", meta.parts->version}, {"count", meta.parts->count}, {"listBytes", meta.parts->listBytes}};
    std::string header = std::string(magic) + json.dump() + "\n";
    if (header.size() > ObjectFolder::headerBytes) return std::nullopt;
    header.resize(ObjectFolder::headerBytes, ' ');
    return header;
}

// The description of an object file, checked against the file's length so a
// file that is not whole is never taken for an object. A file that cannot be
// read is not taken for one either; `readError`, when given, then holds the
// errno, and 0 otherwise. A folder (EISDIR) is no object and no read error.
std::optional<ObjectMeta> readHeader(int fd, int* readError = nullptr) {
    if (readError) *readError = 0;
    std::string header(ObjectFolder::headerBytes, '\0');
    ssize_t got = ::pread(fd, header.data(), header.size(), 0);
    if (got < 0 && errno != EISDIR && readError) *readError = errno;
    if (got != static_cast<ssize_t>(header.size()) || !header.starts_with(magic)) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        if (readError) *readError = errno;
        return std::nullopt;
    }
    try {
        auto json = nlohmann::json::parse(header.substr(magic.size()));
        ObjectMeta meta;
        auto key = fromHex(json.at("key").get<std::string>());
        if (!key) return std::nullopt;
        meta.key.assign(key->begin(), key->end());
        meta.etag = json.at("etag").get<std::string>();
        meta.size = json.at("size").get<std::uint64_t>();
        meta.contentType = json.at("contentType").get<std::string>();
        meta.mtime = json.at("mtime").get<std::int64_t>();
        meta.md5 = json.value("md5", "");
        if (auto headers = json.find("headers"); headers != json.end())
            for (const auto& item : *headers)
                meta.headers.emplace_back(item.at(0).get<std::string>(), item.at(1).get<std::string>());
        if (auto checksum = json.find("checksum"); checksum != json.end())
            meta.checksum.emplace(checksum->at(0).get<std::string>(), checksum->at(1).get<std::string>());
        std::uint64_t after = meta.size;
        if (auto parts = json.find("parts"); parts != json.end()) {
            ObjectMeta::Parts kept;
            kept.version = parts->at("version").get<std::string>();
            kept.count = parts->at("count").get<std::uint64_t>();
            kept.listBytes = parts->at("listBytes").get<std::uint64_t>();
            if (kept.version.size() != 16 || !fromHex(kept.version) || kept.count == 0 ||
                kept.count > static_cast<std::uint64_t>(S3Limits::maxParts))
                return std::nullopt;
            after = kept.listBytes;
            meta.parts = std::move(kept);
        }
        if (static_cast<std::uint64_t>(info.st_size) != ObjectFolder::headerBytes + after) return std::nullopt;
        return meta;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// `kept`, when given, gets the descriptor opened (of whatever file is at
// `path`, an object or not), for a writer that replaces or removes it.
std::optional<ObjectMeta> readHeaderAt(const fs::path& path, UniqueFd* kept = nullptr) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    auto meta = readHeader(fd.get());
    if (kept) *kept = std::move(fd);
    return meta;
}

// The header of the file at `path`. Nothing when the file is gone (removed
// meanwhile, or a link, never an object) or holds no whole object; any other
// failure to read it throws, since it tells nothing of what is there: a key
// left out of a page reads as deleted to whoever lists, and a create-only
// write would replace what it could not see. `kept` as for readHeaderAt.
std::optional<ObjectMeta> readHeaderUnlessGone(const fs::path& path, UniqueFd* kept = nullptr) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
        fail("open " + path.string());
    }
    int readError = 0;
    auto meta = readHeader(fd.get(), &readError);
    if (readError != 0) {
        errno = readError;
        fail("read " + path.string());
    }
    if (kept) *kept = std::move(fd);
    return meta;
}

std::string unquoted(std::string_view etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return std::string(etag);
}

std::string partName(int number) { return fmt::format("part-{:05d}", number); }

// An upload's folder holds its description and its parts; once completed,
// for a day, the record that answers the completion sent again.
constexpr std::string_view uploadName = "upload";
constexpr std::string_view completedName = "completed";
constexpr std::size_t maxRecordBytes = 8192;

// The parts a completion names, as its record keeps them: numbers and tags,
// quotes aside.
std::string partsDigest(const std::vector<CompletionPart>& parts) {
    std::string text;
    for (const auto& part : parts) text += std::to_string(part.partNumber) + " " + unquoted(part.etag) + "\n";
    return SigV4::sha256Hex(asBytes(text));
}

std::string completionRecord(const std::string& bucket, const std::string& key,
                             const std::vector<CompletionPart>& parts, const std::string& etag) {
    nlohmann::json record = {
        {"bucket", bucket}, {"key", hexLower(asBytes(key))}, {"parts", partsDigest(parts)}, {"etag", etag}};
    return record.dump() + "\n";
}

std::int64_t secondsOf(std::chrono::system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

}  // namespace

bool entityTagMatches(std::string_view wanted, std::string_view etag) {
    std::string current = unquoted(etag);
    size_t start = 0;
    while (start <= wanted.size()) {
        auto end = wanted.find(',', start);
        if (end == std::string_view::npos) end = wanted.size();
        std::string_view one = wanted.substr(start, end - start);
        while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
        while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
        if (one.starts_with("W/")) one.remove_prefix(2);
        if (one == "*" || unquoted(one) == current) return true;
        start = end + 1;
    }
    return false;
}

bool isValidUploadId(std::string_view uploadId) {
    return uploadId.size() == 32 &&
           std::all_of(uploadId.begin(), uploadId.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); });
}

namespace {

// Bodies at least this large have their digests taken by the folder's
// digest threads: below it the hand-off costs more than it saves.
constexpr std::uint64_t hashBesideBytes = 1024 * 1024;
// A large body's writeback is started every so many bytes written.
constexpr std::uint64_t writebackBytes = 2 * 1024 * 1024;
// And its file synced every so many, and at its last byte: often enough
// that the sync before the answer finds little left, seldom enough that the
// journal's commits stay few beside the bytes.
constexpr std::uint64_t earlySyncBytes = 4 * 1024 * 1024;
// Threads of the folder's DiskPool: each of its syncs and releases mostly
// waits for the disk.
constexpr unsigned diskThreads = 4;

std::string finalHex(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    return hexLower(ByteView(digest, length));
}

}  // namespace

// A small body is hashed on the connection's thread as it is written; a
// large one by the digest threads.
struct ObjectFolder::Pending::Hashing {
    EVP_MD_CTX* md5 = nullptr;
    EVP_MD_CTX* sha256 = nullptr;
    std::unique_ptr<DigestPool::Digests> beside;  // [MD5, SHA-256 when asked]
    bool hashPayload = false;

    ~Hashing() {
        EVP_MD_CTX_free(md5);
        EVP_MD_CTX_free(sha256);
    }
};

ObjectFolder::Pending::~Pending() {
    // The digests go first: what they still hold is let go, not waited for.
    hashing_.reset();
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void ObjectFolder::Pending::write(ByteView bytes) {
    if (bytes.empty()) return;
    writeAll(file_.get(), bytes.data(), bytes.size(), headerBytes + size_);
    size_ += bytes.size();
    if (hashing_->beside) {
        // The disk starts on what has come while the rest arrives, and on
        // the last bytes while their digests end, so the sync before the
        // answer waits for little. A hint: that sync still waits for every
        // byte and reports any failure.
        if (size_ - writebackFrom_ >= writebackBytes || size_ == announced_) {
            ::sync_file_range(file_.get(), static_cast<off_t>(headerBytes + writebackFrom_),
                              static_cast<off_t>(size_ - writebackFrom_), SYNC_FILE_RANGE_WRITE);
            writebackFrom_ = size_;
        }
        if (size_ - syncAskedAt_ >= earlySyncBytes || size_ == announced_) {
            earlySync_->ask();
            syncAskedAt_ = size_;
        }
        hashing_->beside->add(bytes);
        return;
    }
    EVP_DigestUpdate(hashing_->md5, bytes.data(), bytes.size());
    if (hashing_->sha256) EVP_DigestUpdate(hashing_->sha256, bytes.data(), bytes.size());
}

std::string ObjectFolder::Pending::finishMD5() {
    if (hashing_->beside) return hashing_->beside->finish()[0];
    return finalHex(hashing_->md5);
}

std::optional<std::string> ObjectFolder::Pending::finishSHA256() {
    if (!hashing_->hashPayload) return std::nullopt;
    if (hashing_->beside) return hashing_->beside->finish()[1];
    return finalHex(hashing_->sha256);
}

ObjectFolder::ObjectFolder(fs::path root, Clock clock)
    : root_(std::move(root)),
      clock_(std::move(clock)),
      digests_(std::make_shared<DigestPool>(DigestPool::threadsForThisComputer())),
      disk_(std::make_shared<DiskPool>(diskThreads)),
      locks_(new std::mutex[lockCount]) {
    makeFolder(root_);
    makeFolder(root_ / "buckets");
    makeFolder(root_ / "uploads");
    lock_.reset(::open((root_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_) fail("open " + (root_ / "lock").string());
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw ObjectFolderError(root_.string() + " is in use by another tarnu-store");
        fail("lock " + (root_ / "lock").string());
    }
}

void ObjectFolder::makeFolderSynced(const fs::path& folder) {
    // A folder made now is itself an entry of its parent, which a crash
    // could lose with every object renamed into it.
    if (makeFolder(folder)) syncFolder(folder.parent_path());
}

fs::path ObjectFolder::bucketPath(const std::string& bucket) const {
    if (!isValidBucketName(bucket)) throw std::invalid_argument("not a bucket name");
    return root_ / "buckets" / bucket;
}

fs::path ObjectFolder::uploadPath(const std::string& uploadId) const {
    if (!isValidUploadId(uploadId)) throw std::invalid_argument("not an upload id");
    return root_ / "uploads" / uploadId;
}

fs::path ObjectFolder::objectPath(const std::string& bucket, const std::string& key) const {
    std::string name = SigV4::sha256Hex(asBytes(key));
    return bucketPath(bucket) / name.substr(0, 2) / (name + ".obj");
}

fs::path ObjectFolder::partPath(const std::string& bucket, const std::string& key, const std::string& version,
                                std::uint64_t index) const {
    std::string name = SigV4::sha256Hex(asBytes(key));
    return bucketPath(bucket) / name.substr(0, 2) / fmt::format("{}.{}.{:05d}", name, version, index);
}

void ObjectFolder::removeParts(const std::string& bucket, const std::string& key,
                               const std::optional<ObjectMeta>& old) {
    if (!old || !old->parts || old->key != key) return;
    // Not synced: a part that comes back after a crash is named by no
    // object and goes at the next start. Held open across the unlink, so
    // its blocks are freed by the disk threads.
    for (std::uint64_t index = 1; index <= old->parts->count; ++index) {
        const fs::path part = partPath(bucket, key, old->parts->version, index);
        UniqueFd file(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (::unlink(part.c_str()) == 0) disk_->release(std::move(file));
    }
}

std::mutex& ObjectFolder::lockFor(const std::string& bucket, const std::string& key) const {
    return locks_[std::hash<std::string>{}(bucket + '/' + key) % lockCount];
}

std::vector<ObjectFolder::Bucket> ObjectFolder::buckets() const {
    std::vector<Bucket> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root_ / "buckets", error)) {
        std::string name = entry.path().filename();
        if (!isValidBucketName(name) || !entry.is_directory()) continue;
        struct statx info {};
        std::int64_t created = 0;
        if (::statx(AT_FDCWD, entry.path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) == 0)
            created = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_mtime.tv_sec;
        found.push_back({std::move(name), created});
    }
    std::sort(found.begin(), found.end(), [](const Bucket& a, const Bucket& b) { return a.name < b.name; });
    return found;
}

void ObjectFolder::createBucket(const std::string& bucket) {
    fs::path path = bucketPath(bucket);
    makeFolder(path);
    syncFolder(root_ / "buckets");
}

bool ObjectFolder::bucketExists(const std::string& bucket) const {
    if (!isValidBucketName(bucket)) return false;
    struct stat info {};
    return ::stat(bucketPath(bucket).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::unique_ptr<ObjectFolder::Pending> ObjectFolder::beginIn(const fs::path& folder, const fs::path& final,
                                                             bool hashPayload, std::uint64_t length) {
    std::unique_ptr<Pending> pending(new Pending());
    pending->folder_ = folder;
    pending->final_ = final;
    pending->temp_ = folder / (std::string(tempPrefix) + randomHex(8));
    pending->file_.reset(::open(pending->temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!pending->file_) {
        pending->temp_.clear();
        fail("create a temporary file in " + folder.string());
    }
    auto& hashing = pending->hashing_ = std::make_unique<Pending::Hashing>();
    hashing->hashPayload = hashPayload;
    if (length >= hashBesideBytes) {
        std::vector<const EVP_MD*> algorithms{EVP_md5()};
        if (hashPayload) algorithms.push_back(EVP_sha256());
        hashing->beside = std::make_unique<DigestPool::Digests>(digests_, algorithms);
        pending->earlySync_ = std::make_unique<DiskPool::EarlySync>(disk_, pending->file_.get());
        pending->announced_ = length;
        return pending;
    }
    hashing->md5 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(hashing->md5, EVP_md5(), nullptr);
    if (hashPayload) {
        hashing->sha256 = EVP_MD_CTX_new();
        EVP_DigestInit_ex(hashing->sha256, EVP_sha256(), nullptr);
    }
    return pending;
}

bool ObjectFolder::describable(const ObjectMeta& meta) { return encodeHeader(meta).has_value(); }

void ObjectFolder::commitFile(Pending& pending, const ObjectMeta& meta) {
    syncFile(pending, meta);
    renameFile(pending);
    syncFolder(pending.folder_);
}

void ObjectFolder::syncFile(Pending& pending, const ObjectMeta& meta) {
    auto encoded = encodeHeader(meta);
    if (!encoded) throw ObjectFolderError("an object's description is too long");
    const std::string& header = *encoded;
    writeAll(pending.file_.get(), reinterpret_cast<const std::uint8_t*>(header.data()), header.size(), 0);
    // Beside an early sync still under way, not after it: the two may share
    // the journal's commit. That sync may have been told of a write-back
    // failure instead of this one; it fails the object all the same.
    if (::fsync(pending.file_.get()) != 0) fail("sync " + pending.temp_.string());
    if (pending.earlySync_) {
        if (const int failed = pending.earlySync_->finish()) {
            errno = failed;
            fail("sync " + pending.temp_.string());
        }
    }
}

void ObjectFolder::renameFile(Pending& pending) {
    if (::rename(pending.temp_.c_str(), pending.final_.c_str()) != 0) fail("rename into " + pending.final_.string());
    pending.committed_ = true;
}

std::unique_ptr<ObjectFolder::Pending> ObjectFolder::beginObject(const std::string& bucket, const std::string& key,
                                                                 bool hashPayload, std::uint64_t length) {
    if (!bucketExists(bucket)) return nullptr;
    fs::path final = objectPath(bucket, key);
    makeFolderSynced(final.parent_path());
    return beginIn(final.parent_path(), final, hashPayload, length);
}

ObjectFolder::Status ObjectFolder::commitObject(Pending& pending, const std::string& bucket, const std::string& key,
                                                const ObjectMeta& described, const PutCondition& condition,
                                                ObjectMeta* meta, const std::optional<std::string>& contentMD5) {
    ObjectMeta stored = described;
    stored.key = key;
    stored.size = pending.size();
    std::string md5 = pending.finishMD5();
    if (contentMD5 && *contentMD5 != md5) return Status::badDigest;
    stored.etag = "\"" + md5 + "\"";
    stored.mtime = secondsOf(clock_());
    if (!encodeHeader(stored)) return Status::metadataTooLarge;
    std::lock_guard lock(lockFor(bucket, key));
    std::optional<ObjectMeta> current;
    UniqueFd replaced;
    if (condition.ifMatch || condition.ifNoneMatch) {
        current = readHeaderUnlessGone(objectPath(bucket, key), &replaced);
        if (condition.ifNoneMatch && current) return Status::preconditionFailed;
        if (condition.ifMatch && (!current || !entityTagMatches(*condition.ifMatch, current->etag)))
            return Status::preconditionFailed;
    } else {
        // Only to find the parts it leaves behind; one it cannot read has
        // them swept at the next start.
        current = readHeaderAt(objectPath(bucket, key), &replaced);
    }
    commitFile(pending, stored);
    disk_->release(std::move(replaced));
    noteKey(bucket, key, true);
    removeParts(bucket, key, current);
    if (meta) *meta = stored;
    return Status::ok;
}

std::optional<ObjectFolder::OpenObject> ObjectFolder::open(const std::string& bucket, const std::string& key,
                                                           const Reach& reach) const {
    if (!bucketExists(bucket)) return std::nullopt;
    OpenObject object;
    object.file.reset(::open(objectPath(bucket, key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!object.file) return std::nullopt;
    auto meta = readHeader(object.file.get());
    // Two keys with one SHA-256 cannot be had; the check costs nothing.
    if (!meta || meta->key != key) return std::nullopt;
    if (meta->parts) return openParts(bucket, key, reach);
    object.meta = std::move(*meta);
    return object;
}

std::optional<ObjectFolder::OpenObject> ObjectFolder::openParts(const std::string& bucket, const std::string& key,
                                                                const Reach& reach) const {
    // Under the key's lock, so the parts the object names are still there:
    // a replace removes them under it once the new object is in place.
    std::lock_guard lock(lockFor(bucket, key));
    const fs::path path = objectPath(bucket, key);
    OpenObject object;
    object.file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!object.file) return std::nullopt;
    auto meta = readHeader(object.file.get());
    if (!meta || meta->key != key) return std::nullopt;
    if (meta->parts) {
        const auto& parts = *meta->parts;
        const Stretch wanted = reach ? reach(*meta) : Stretch{0, meta->size};
        std::string list(parts.listBytes, '\0');
        if (::pread(object.file.get(), list.data(), list.size(), static_cast<off_t>(headerBytes)) !=
            static_cast<ssize_t>(list.size()))
            fail("read the parts of " + path.string());
        std::uint64_t total = 0, index = 0;
        std::string_view rest = list;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            auto size = parseDecimal(rest.substr(0, end));
            if (!size || end == std::string_view::npos || ++index > parts.count)
                throw ObjectFolderError("the part list of " + path.string() + " is damaged");
            rest.remove_prefix(end + 1);
            const std::uint64_t start = total;
            total += *size;
            // A part outside the stretch read is not opened: a reader of a
            // few bytes of an object of 10,000 parts holds one descriptor.
            if (*size == 0 || start >= wanted.offset + wanted.length || start + *size <= wanted.offset) continue;
            const fs::path partFile = partPath(bucket, key, parts.version, index);
            Piece piece;
            piece.file.reset(::open(partFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (!piece.file) fail("open " + partFile.string());
            auto partMeta = readHeader(piece.file.get());
            if (!partMeta || partMeta->size != *size)
                throw ObjectFolderError("a part of " + path.string() + " is not whole", EIO);
            piece.offset = headerBytes;
            piece.size = *size;
            piece.start = start;
            object.pieces.push_back(std::move(piece));
        }
        if (index != parts.count || total != meta->size)
            throw ObjectFolderError("the part list of " + path.string() + " is damaged", EIO);
    }
    object.meta = std::move(*meta);
    return object;
}

ObjectFolder::Status ObjectFolder::remove(const std::string& bucket, const std::string& key,
                                          const std::optional<std::string>& ifMatch) {
    if (!bucketExists(bucket)) return Status::noSuchBucket;
    fs::path path = objectPath(bucket, key);
    std::lock_guard lock(lockFor(bucket, key));
    UniqueFd removed;
    auto current = readHeaderAt(path, &removed);
    if (ifMatch) {
        if (!current || current->key != key || !entityTagMatches(*ifMatch, current->etag))
            return Status::preconditionFailed;
    }
    if (::unlink(path.c_str()) == 0) {
        disk_->release(std::move(removed));
        syncFolder(path.parent_path());
        noteKey(bucket, key, false);
        removeParts(bucket, key, current);
    } else if (errno != ENOENT && errno != ENOTDIR) {
        fail("remove " + path.string());
    }
    return Status::ok;
}

ObjectFolder::KeyIndex& ObjectFolder::indexOf(const std::string& bucket) const {
    auto& slot = indexes_[bucket];
    if (!slot) slot = std::make_unique<KeyIndex>();
    return *slot;
}

void ObjectFolder::noteKey(const std::string& bucket, const std::string& key, bool added) {
    std::lock_guard lock(indexMutex_);
    auto found = indexes_.find(bucket);
    if (found == indexes_.end()) return;
    KeyIndex& index = *found->second;
    if (index.state == KeyIndex::State::filling)
        index.changes.emplace_back(added, key);
    else if (index.state == KeyIndex::State::ready)
        added ? (void)index.keys.insert(key) : (void)index.keys.erase(key);
}

void ObjectFolder::fillIndex(const std::string& bucket) const {
    std::unique_lock lock(indexMutex_);
    KeyIndex& index = indexOf(bucket);
    indexFilled_.wait(lock, [&] { return index.state != KeyIndex::State::filling; });
    if (index.state == KeyIndex::State::ready) return;
    index.state = KeyIndex::State::filling;
    lock.unlock();
    std::set<std::string> keys;
    try {
        // What cannot be read now (no descriptor left, say) fails this
        // listing and leaves the index unread: a key skipped here would stay
        // out of every listing until the next start.
        auto unreadable = [](const fs::path& folder, const std::error_code& error) {
            return ObjectFolderError(fmt::format("read {}: {}", folder.string(), error.message()), error.value());
        };
        std::error_code error;
        fs::directory_iterator fans(bucketPath(bucket), error);
        if (error) throw unreadable(bucketPath(bucket), error);
        for (const auto& fan : fans) {
            std::error_code inner;
            fs::directory_iterator entries(fan.path(), inner);
            // Objects lie in the fan-out folders only.
            if (inner == std::errc::not_a_directory || inner == std::errc::no_such_file_or_directory) continue;
            if (inner) throw unreadable(fan.path(), inner);
            for (const auto& entry : entries) {
                const std::string name = entry.path().filename();
                if (!name.ends_with(".obj")) continue;
                UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
                if (!fd) {
                    // Removed since the folder was read, or a link, never an object.
                    if (errno == ENOENT || errno == ELOOP) continue;
                    fail("open " + entry.path().string());
                }
                int readError = 0;
                auto meta = readHeader(fd.get(), &readError);
                if (readError != 0) {
                    errno = readError;
                    fail("read " + entry.path().string());
                }
                // A file under another key's name is never served, so never listed.
                if (meta && SigV4::sha256Hex(asBytes(meta->key)) + ".obj" == name) keys.insert(std::move(meta->key));
            }
        }
    } catch (...) {
        lock.lock();
        index.state = KeyIndex::State::unread;
        index.changes.clear();
        indexFilled_.notify_all();
        throw;
    }
    lock.lock();
    for (auto& [added, key] : index.changes) added ? (void)keys.insert(std::move(key)) : (void)keys.erase(key);
    index.changes.clear();
    index.keys = std::move(keys);
    index.state = KeyIndex::State::ready;
    indexFilled_.notify_all();
}

std::vector<ObjectFolder::ListEntry> ObjectFolder::entriesAfter(const std::string& bucket, const std::string& cursor,
                                                                const std::string& prefix, const std::string& delimiter,
                                                                std::size_t count) const {
    std::vector<ListEntry> out;
    std::lock_guard lock(indexMutex_);
    const std::set<std::string>& keys = indexOf(bucket).keys;
    auto at = prefix > cursor ? keys.lower_bound(prefix) : keys.upper_bound(cursor);
    while (at != keys.end() && out.size() < count && at->starts_with(prefix)) {
        if (!delimiter.empty()) {
            if (auto found = at->find(delimiter, prefix.size()); found != std::string::npos) {
                std::string common = at->substr(0, found + delimiter.size());
                // No UTF-8 key continues with 0xFF: past every key under `common`.
                std::string past = common + '\xff';
                out.push_back({std::move(common), std::move(past), true});
                at = keys.upper_bound(out.back().resume);
                continue;
            }
        }
        out.push_back({*at, *at, false});
        ++at;
    }
    return out;
}

ObjectFolder::Listing ObjectFolder::list(const std::string& bucket, const std::string& prefix,
                                         const std::string& startAfter, int maxKeys,
                                         const std::string& delimiter) const {
    Listing listing;
    if (maxKeys <= 0) return listing;
    fillIndex(bucket);
    const std::size_t wanted = static_cast<std::size_t>(maxKeys);
    std::size_t given = 0;
    std::string cursor = startAfter;
    while (true) {
        // One more than still wanted, to tell whether the page is the last.
        const std::size_t asked = wanted - given + 1;
        auto entries = entriesAfter(bucket, cursor, prefix, delimiter, asked);
        for (auto& entry : entries) {
            if (given == wanted) {
                listing.truncated = true;
                return listing;
            }
            cursor = entry.resume;
            if (entry.commonPrefix) {
                listing.commonPrefixes.push_back(std::move(entry.text));
            } else {
                // Removed since the names were read: not listed, and one
                // more name is asked for in its place.
                auto meta = readHeaderUnlessGone(objectPath(bucket, entry.text));
                if (!meta || meta->key != entry.text) continue;
                listing.objects.push_back(std::move(*meta));
            }
            listing.last = cursor;
            ++given;
        }
        if (entries.size() < asked) return listing;
    }
}

std::optional<std::string> ObjectFolder::createUpload(const std::string& bucket, const std::string& key,
                                                      const ObjectMeta& described) {
    if (!bucketExists(bucket)) return std::nullopt;
    std::string uploadId = randomHex(16);
    fs::path folder = uploadPath(uploadId);
    makeFolder(folder);
    ObjectMeta description = described;
    description.key = key;
    description.etag = bucket;  // the upload's bucket rides in the tag field
    description.mtime = secondsOf(clock_());
    auto pending = beginIn(folder, folder / uploadName, false);
    commitFile(*pending, description);
    syncFolder(root_ / "uploads");
    return uploadId;
}

std::optional<std::pair<std::string, std::string>> ObjectFolder::uploadTarget(const std::string& uploadId) const {
    if (!isValidUploadId(uploadId)) return std::nullopt;
    auto description = readHeaderAt(uploadPath(uploadId) / uploadName);
    if (!description) return std::nullopt;
    return std::make_pair(description->etag, description->key);
}

std::unique_ptr<ObjectFolder::Pending> ObjectFolder::beginPart(const std::string& uploadId, const std::string& bucket,
                                                               const std::string& key, bool hashPayload,
                                                               std::uint64_t length) {
    auto target = uploadTarget(uploadId);
    if (!target || target->first != bucket || target->second != key) return nullptr;
    try {
        return beginIn(uploadPath(uploadId), {}, hashPayload, length);
    } catch (const ObjectFolderError&) {
        // Aborted since it was looked up: its folder is gone.
        if (!uploadTarget(uploadId)) return nullptr;
        throw;
    }
}

ObjectFolder::Status ObjectFolder::commitPart(Pending& pending, const std::string& uploadId, int partNumber,
                                              std::string* etag, const std::optional<std::string>& contentMD5) {
    ObjectMeta part;
    part.size = pending.size();
    part.md5 = pending.finishMD5();
    if (contentMD5 && *contentMD5 != part.md5) return Status::badDigest;
    part.etag = "\"" + part.md5 + "\"";
    part.mtime = secondsOf(clock_());
    pending.final_ = uploadPath(uploadId) / partName(partNumber);
    auto target = uploadTarget(uploadId);
    if (!target) return Status::noSuchUpload;
    // A part uploaded before under this number is let go of by the disk
    // threads.
    UniqueFd replaced(::open(pending.final_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    try {
        syncFile(pending, part);
        {
            // Renamed in under the key's lock, under which a completion or
            // an abort ends the upload: the part is in the folder before
            // they clear it, or finds the upload ended.
            std::lock_guard lock(lockFor(target->first, target->second));
            if (!uploadTarget(uploadId)) return Status::noSuchUpload;
            renameFile(pending);
        }
        // An abort that removed the folder meanwhile leaves this failing.
        syncFolder(pending.folder_);
        disk_->release(std::move(replaced));
    } catch (const ObjectFolderError&) {
        if (!uploadTarget(uploadId)) return Status::noSuchUpload;
        throw;
    }
    *etag = part.etag;
    return Status::ok;
}

ObjectFolder::Status ObjectFolder::complete(const std::string& uploadId, const std::string& bucket,
                                            const std::string& key, const std::vector<CompletionPart>& parts,
                                            const PutCondition& condition, ObjectMeta* meta) {
    auto target = uploadTarget(uploadId);
    if (!target) return completedBefore(uploadId, bucket, key, parts, meta);
    if (target->first != bucket || target->second != key) return Status::noSuchUpload;
    auto description = readHeaderAt(uploadPath(uploadId) / uploadName);
    if (!description) return completedBefore(uploadId, bucket, key, parts, meta);
    // Every named part must be stored with the tag given, in rising order,
    // and all but the last large enough; otherwise nothing changes. Each part
    // is opened once: the bytes copied are those of the file whose tag was
    // checked, even when the part is uploaded again meanwhile.
    struct Source {
        UniqueFd file;
        ObjectMeta meta;
    };
    std::vector<Source> sources;
    // A part gone because the upload ended meanwhile (an abort, or this
    // completion sent twice) is answered as the upload that ended.
    auto missing = [&] {
        return uploadTarget(uploadId) ? Status::invalidPart : completedBefore(uploadId, bucket, key, parts, meta);
    };
    int previous = 0;
    for (const auto& part : parts) {
        if (part.partNumber <= previous) return Status::invalidPartOrder;
        previous = part.partNumber;
        fs::path partPath = uploadPath(uploadId) / partName(part.partNumber);
        UniqueFd file(::open(partPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!file) return missing();
        auto found = readHeader(file.get());
        if (!found || unquoted(found->etag) != unquoted(part.etag)) return Status::invalidPart;
        sources.push_back({std::move(file), std::move(*found)});
    }
    for (std::size_t i = 0; i + 1 < sources.size(); ++i)
        if (sources[i].meta.size < S3Limits::minPartBytes) return Status::entityTooSmall;

    // Kept as the parts themselves: each part's file (the one whose tag was
    // checked) is linked beside the object under the completion's own name,
    // and the object's file, holding the list of their sizes, is renamed
    // over the key once the links are synced. Nothing is copied, and the
    // upload's folder goes only once the object is in place.
    ObjectMeta object = *description;
    object.key = key;
    object.parts = ObjectMeta::Parts{randomHex(8), sources.size(), 0};
    std::string list;
    Bytes digests;
    for (const Source& source : sources) {
        object.size += source.meta.size;
        list += std::to_string(source.meta.size) + "\n";
        auto digest = fromHex(source.meta.md5);
        if (!digest) return Status::invalidPart;
        digests.insert(digests.end(), digest->begin(), digest->end());
    }
    object.parts->listBytes = list.size();
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int md5Length = 0;
    EVP_Digest(digests.data(), digests.size(), md5, &md5Length, EVP_md5(), nullptr);
    object.etag = fmt::format("\"{}-{}\"", hexLower(ByteView(md5, md5Length)), sources.size());
    object.mtime = secondsOf(clock_());
    if (!encodeHeader(object)) return Status::metadataTooLarge;
    fs::path final = objectPath(bucket, key);
    makeFolderSynced(final.parent_path());
    auto pending = beginIn(final.parent_path(), final, false);
    writeAll(pending->file_.get(), reinterpret_cast<const std::uint8_t*>(list.data()), list.size(), headerBytes);
    // Links no object names yet; removed unless the object is committed.
    // Once its part list is renamed over the key they are the object's,
    // even if syncing the folder after fails.
    std::vector<fs::path> linked;
    struct Unlinker {
        std::vector<fs::path>& paths;
        const Pending& object;
        bool keep = false;
        ~Unlinker() {
            if (!keep && !object.committed_)
                for (const auto& path : paths) ::unlink(path.c_str());
        }
    } unlinker{linked, *pending};
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const fs::path link = partPath(bucket, key, object.parts->version, i + 1);
        // Through the descriptor, so the file linked is the one checked. A
        // part uploaded again since has no name left to link by: the upload
        // now holding the part is checked in its place.
        for (int attempt = 0;; ++attempt) {
            const std::string self = "/proc/self/fd/" + std::to_string(sources[i].file.get());
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, link.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
            if (errno != ENOENT || attempt == 3) fail("link a part into " + final.parent_path().string());
            const fs::path again = uploadPath(uploadId) / partName(parts[i].partNumber);
            UniqueFd file(::open(again.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (!file) return missing();
            auto found = readHeader(file.get());
            if (!found || found->etag != sources[i].meta.etag || found->size != sources[i].meta.size)
                return Status::invalidPart;
            sources[i].file = std::move(file);
        }
        linked.push_back(link);
    }
    syncFolder(final.parent_path());
    {
        std::lock_guard lock(lockFor(bucket, key));
        // Checked again under the key's lock: the upload may have been
        // completed (by this completion sent twice, say) or aborted by
        // another request meanwhile.
        if (!uploadTarget(uploadId)) return completedBefore(uploadId, bucket, key, parts, meta);
        std::optional<ObjectMeta> current;
        UniqueFd replaced;
        if (condition.ifMatch || condition.ifNoneMatch) {
            current = readHeaderUnlessGone(final, &replaced);
            if (condition.ifNoneMatch && current) return Status::preconditionFailed;
            if (condition.ifMatch && (!current || !entityTagMatches(*condition.ifMatch, current->etag)))
                return Status::preconditionFailed;
        } else {
            current = readHeaderAt(final, &replaced);
        }
        commitFile(*pending, object);
        disk_->release(std::move(replaced));
        unlinker.keep = true;
        noteKey(bucket, key, true);
        removeParts(bucket, key, current);
        endUpload(uploadId, completionRecord(bucket, key, parts, object.etag));
    }
    if (meta) *meta = object;
    return Status::ok;
}

ObjectFolder::Status ObjectFolder::completedBefore(const std::string& uploadId, const std::string& bucket,
                                                   const std::string& key, const std::vector<CompletionPart>& parts,
                                                   ObjectMeta* meta) const {
    if (!isValidUploadId(uploadId)) return Status::noSuchUpload;
    const fs::path path = uploadPath(uploadId) / completedName;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return Status::noSuchUpload;
    std::string text(maxRecordBytes + 1, '\0');
    const ssize_t got = ::pread(fd.get(), text.data(), text.size(), 0);
    if (got <= 0 || static_cast<std::size_t>(got) > maxRecordBytes) return Status::noSuchUpload;
    text.resize(static_cast<std::size_t>(got));
    try {
        auto record = nlohmann::json::parse(text);
        // Only the completion the record was made for, of the same parts,
        // gets its answer again.
        if (record.at("bucket").get<std::string>() != bucket ||
            record.at("key").get<std::string>() != hexLower(asBytes(key)) ||
            record.at("parts").get<std::string>() != partsDigest(parts))
            return Status::noSuchUpload;
        if (meta) {
            meta->key = key;
            meta->etag = record.at("etag").get<std::string>();
        }
        return Status::ok;
    } catch (const nlohmann::json::exception&) {
        return Status::noSuchUpload;
    }
}

void ObjectFolder::endUpload(const std::string& uploadId, const std::string& record) {
    // The record goes in first, then the description goes: a crash leaves
    // the upload whole, which the completion sent again completes to the
    // same object, or the record, and the sweep at the next start clears
    // what is left of the upload. This comes after the object's commit, so
    // nothing here fails the completion.
    const fs::path folder = uploadPath(uploadId);
    try {
        auto pending = beginIn(folder, folder / completedName, false);
        writeAll(pending->file_.get(), reinterpret_cast<const std::uint8_t*>(record.data()), record.size(), 0);
        if (::fsync(pending->file_.get()) == 0) renameFile(*pending);
    } catch (const ObjectFolderError&) {
        // Without its record the completion repeated finds no upload.
    }
    ::unlink((folder / uploadName).c_str());
    try {
        syncFolder(folder);
    } catch (const ObjectFolderError&) {
    }
    releaseParts(folder);
}

void ObjectFolder::releaseParts(const fs::path& folder) {
    // Each part is held open across its unlink, so the caller does not wait
    // for the parts' blocks to be freed.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        if (!entry.path().filename().string().starts_with("part-")) continue;
        UniqueFd file(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (::unlink(entry.path().c_str()) == 0) disk_->release(std::move(file));
    }
}

ObjectFolder::Status ObjectFolder::abort(const std::string& uploadId, const std::string& bucket,
                                         const std::string& key) {
    auto target = uploadTarget(uploadId);
    if (!target || target->first != bucket || target->second != key) return Status::noSuchUpload;
    std::lock_guard lock(lockFor(bucket, key));
    // Checked again under the key's lock: a completion or another abort may
    // have ended the upload meanwhile, and only one of them wins.
    const fs::path folder = uploadPath(uploadId);
    if (!uploadTarget(uploadId)) return Status::noSuchUpload;
    // The description first: the upload has ended once it is gone, and
    // what a crash leaves of its folder goes at the next start.
    if (::unlink((folder / uploadName).c_str()) != 0) fail("remove " + (folder / uploadName).string());
    releaseParts(folder);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return Status::ok;
}

std::optional<std::vector<ObjectMeta>> ObjectFolder::listParts(const std::string& uploadId, const std::string& bucket,
                                                               const std::string& key) const {
    auto target = uploadTarget(uploadId);
    if (!target || target->first != bucket || target->second != key) return std::nullopt;
    std::vector<std::pair<int, ObjectMeta>> parts;
    // A part that cannot be read fails the call: one left out reads as never
    // uploaded, and a completion built from the list would leave it out.
    std::error_code error;
    fs::directory_iterator entries(uploadPath(uploadId), error);
    // Completed or aborted since its description was read.
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    if (error)
        throw ObjectFolderError(fmt::format("read {}: {}", uploadPath(uploadId).string(), error.message()),
                                error.value());
    for (const auto& entry : entries) {
        std::string name = entry.path().filename();
        if (!name.starts_with("part-") || name.size() != 10) continue;
        auto number = parseDecimal(std::string_view(name).substr(5));
        if (!number) continue;
        auto meta = readHeaderUnlessGone(entry.path());
        if (meta) parts.emplace_back(static_cast<int>(*number), std::move(*meta));
    }
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ObjectMeta> out;
    for (auto& [number, meta] : parts) {
        meta.key = std::to_string(number);
        out.push_back(std::move(meta));
    }
    return out;
}

namespace {

// A multipart object's part ("<sha>.<version>.<index>") that the object
// under that name does not name: a completion cut off, or an object
// replaced or removed before its parts went.
bool isStrayPart(const fs::path& path) {
    const std::string name = path.filename();
    if (name.size() < 64 + 1 + 16 + 2 || name[64] != '.' || name[81] != '.') return false;
    const std::string_view sha = std::string_view(name).substr(0, 64);
    const std::string version = name.substr(65, 16);
    if (!fromHex(sha) || !fromHex(version)) return false;
    auto index = parseDecimal(std::string_view(name).substr(82));
    if (!index) return false;
    std::optional<ObjectMeta> owner;
    try {
        owner = readHeaderUnlessGone(path.parent_path() / (std::string(sha) + ".obj"));
    } catch (const ObjectFolderError&) {
        return false;  // what the object names cannot be told now: kept
    }
    return !owner || !owner->parts || owner->parts->version != version || *index < 1 || *index > owner->parts->count ||
           SigV4::sha256Hex(asBytes(owner->key)) != sha;
}

}  // namespace

ObjectFolder::SweepCount ObjectFolder::sweep(bool atStart) {
    SweepCount count;
    const std::int64_t cutoff = secondsOf(clock_() - sweepAge);
    auto olderThanCutoff = [&](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && info.st_mtime < cutoff;
    };
    auto isLeftover = [&](const fs::path& path) {
        return path.filename().string().starts_with(tempPrefix) && (atStart || olderThanCutoff(path));
    };
    std::error_code error;
    for (const auto& upload : fs::directory_iterator(root_ / "uploads", error)) {
        if (atStart) {
            // Nothing writes yet: a folder without its description is an end
            // cut off, or a part that came as its upload ended, which no one
            // can reach; of a completed upload only the record is kept.
            struct stat info {};
            if (::lstat((upload.path() / completedName).c_str(), &info) == 0) {
                ::unlink((upload.path() / uploadName).c_str());
                releaseParts(upload.path());
            } else if (::lstat((upload.path() / uploadName).c_str(), &info) != 0 && errno == ENOENT) {
                std::error_code inner;
                if (fs::remove_all(upload.path(), inner) > 0) ++count.uploads;
                continue;
            }
        }
        // An upload counts as abandoned once none of its files changed for a
        // day (a completed one's record too); a part cut off by a crash goes
        // at once.
        bool stale = olderThanCutoff(upload.path());
        std::error_code inner;
        for (const auto& file : fs::directory_iterator(upload.path(), inner)) {
            if (isLeftover(file.path())) {
                if (::unlink(file.path().c_str()) == 0) ++count.temporaries;
                continue;
            }
            if (!olderThanCutoff(file.path())) stale = false;
        }
        if (!stale) continue;
        fs::remove_all(upload.path(), inner);
        ++count.uploads;
    }
    for (const auto& bucket : fs::directory_iterator(root_ / "buckets", error)) {
        std::error_code inner;
        for (const auto& fan : fs::directory_iterator(bucket.path(), inner)) {
            std::error_code files;
            for (const auto& file : fs::directory_iterator(fan.path(), files)) {
                // Parts are linked before their object is committed, so only
                // at the start is a part no object names surely a leftover.
                if (!isLeftover(file.path()) && !(atStart && isStrayPart(file.path()))) continue;
                if (::unlink(file.path().c_str()) == 0) ++count.temporaries;
            }
        }
    }
    return count;
}

}  // namespace tarnu
