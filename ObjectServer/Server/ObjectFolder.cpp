#include "ObjectServer/Server/ObjectFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "TarnuCore/ObjectStore/SigV4.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view magic = "TSO1\n";
constexpr std::string_view tempPrefix = ".tmp-";

[[noreturn]] void fail(const std::string& what) {
    throw ObjectFolderError(fmt::format("{}: {}", what, std::strerror(errno)));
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

void makeFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("create " + folder.string());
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

std::string encodeHeader(const ObjectMeta& meta) {
    nlohmann::json json = {{"key", hexLower(asBytes(meta.key))}, {"etag", meta.etag},   {"size", meta.size},
                           {"contentType", meta.contentType},    {"mtime", meta.mtime}, {"md5", meta.md5}};
    std::string header = std::string(magic) + json.dump() + "\n";
    if (header.size() > ObjectFolder::headerBytes) throw ObjectFolderError("an object's description is too long");
    header.resize(ObjectFolder::headerBytes, ' ');
    return header;
}

// The description of an object file, checked against the file's length so a
// file that is not whole is never taken for an object.
std::optional<ObjectMeta> readHeader(int fd) {
    std::string header(ObjectFolder::headerBytes, '\0');
    ssize_t got = ::pread(fd, header.data(), header.size(), 0);
    if (got != static_cast<ssize_t>(header.size()) || !header.starts_with(magic)) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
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
        if (static_cast<std::uint64_t>(info.st_size) != ObjectFolder::headerBytes + meta.size) return std::nullopt;
        return meta;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<ObjectMeta> readHeaderAt(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    return readHeader(fd.get());
}

std::string unquoted(std::string_view etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return std::string(etag);
}

// The S3 rule: "*" matches any entity tag; otherwise one of a list.
bool matchesTag(std::string_view wanted, const std::string& etag) {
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

std::string partName(int number) { return fmt::format("part-{:05d}", number); }

std::int64_t secondsOf(std::chrono::system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

}  // namespace

bool isValidUploadId(std::string_view uploadId) {
    return uploadId.size() == 32 &&
           std::all_of(uploadId.begin(), uploadId.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); });
}

struct ObjectFolder::Pending::Hashing {
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    EVP_MD_CTX* sha256 = nullptr;
    ~Hashing() {
        EVP_MD_CTX_free(md5);
        EVP_MD_CTX_free(sha256);
    }
};

ObjectFolder::Pending::~Pending() {
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void ObjectFolder::Pending::write(ByteView bytes) {
    if (bytes.empty()) return;
    writeAll(file_.get(), bytes.data(), bytes.size(), headerBytes + size_);
    EVP_DigestUpdate(hashing_->md5, bytes.data(), bytes.size());
    if (hashing_->sha256) EVP_DigestUpdate(hashing_->sha256, bytes.data(), bytes.size());
    size_ += bytes.size();
}

std::string ObjectFolder::Pending::finishMD5() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hashing_->md5, digest, &length);
    return hexLower(ByteView(digest, length));
}

std::optional<std::string> ObjectFolder::Pending::finishSHA256() {
    if (!hashing_->sha256) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hashing_->sha256, digest, &length);
    return hexLower(ByteView(digest, length));
}

ObjectFolder::ObjectFolder(fs::path root, Clock clock)
    : root_(std::move(root)), clock_(std::move(clock)), locks_(new std::mutex[lockCount]) {
    makeFolder(root_);
    makeFolder(root_ / "buckets");
    makeFolder(root_ / "uploads");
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

std::mutex& ObjectFolder::lockFor(const std::string& bucket, const std::string& key) {
    return locks_[std::hash<std::string>{}(bucket + '/' + key) % lockCount];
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
                                                             bool hashPayload) {
    std::unique_ptr<Pending> pending(new Pending());
    pending->folder_ = folder;
    pending->final_ = final;
    pending->temp_ = folder / (std::string(tempPrefix) + randomHex(8));
    pending->file_.reset(::open(pending->temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!pending->file_) {
        pending->temp_.clear();
        fail("create a temporary file in " + folder.string());
    }
    pending->hashing_ = std::make_unique<Pending::Hashing>();
    EVP_DigestInit_ex(pending->hashing_->md5, EVP_md5(), nullptr);
    if (hashPayload) {
        pending->hashing_->sha256 = EVP_MD_CTX_new();
        EVP_DigestInit_ex(pending->hashing_->sha256, EVP_sha256(), nullptr);
    }
    return pending;
}

void ObjectFolder::commitFile(Pending& pending, const ObjectMeta& meta) {
    std::string header = encodeHeader(meta);
    writeAll(pending.file_.get(), reinterpret_cast<const std::uint8_t*>(header.data()), header.size(), 0);
    if (::fsync(pending.file_.get()) != 0) fail("sync " + pending.temp_.string());
    if (::rename(pending.temp_.c_str(), pending.final_.c_str()) != 0) fail("rename into " + pending.final_.string());
    pending.committed_ = true;
    syncFolder(pending.folder_);
}

std::unique_ptr<ObjectFolder::Pending> ObjectFolder::beginObject(const std::string& bucket, const std::string& key,
                                                                 bool hashPayload) {
    if (!bucketExists(bucket)) return nullptr;
    fs::path final = objectPath(bucket, key);
    makeFolder(final.parent_path());
    return beginIn(final.parent_path(), final, hashPayload);
}

ObjectFolder::Status ObjectFolder::commitObject(Pending& pending, const std::string& bucket, const std::string& key,
                                                const std::string& contentType, const PutCondition& condition,
                                                ObjectMeta* meta, const std::optional<std::string>& contentMD5) {
    ObjectMeta stored;
    stored.key = key;
    stored.size = pending.size();
    std::string md5 = pending.finishMD5();
    if (contentMD5 && *contentMD5 != md5) return Status::badDigest;
    stored.etag = "\"" + md5 + "\"";
    stored.contentType = contentType;
    stored.mtime = secondsOf(clock_());
    std::lock_guard lock(lockFor(bucket, key));
    if (condition.ifMatch || condition.ifNoneMatch) {
        auto current = readHeaderAt(objectPath(bucket, key));
        if (condition.ifNoneMatch && current) return Status::preconditionFailed;
        if (condition.ifMatch && (!current || !matchesTag(*condition.ifMatch, current->etag)))
            return Status::preconditionFailed;
    }
    commitFile(pending, stored);
    if (meta) *meta = stored;
    return Status::ok;
}

std::optional<ObjectFolder::OpenObject> ObjectFolder::open(const std::string& bucket, const std::string& key) const {
    if (!bucketExists(bucket)) return std::nullopt;
    OpenObject object;
    object.file.reset(::open(objectPath(bucket, key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!object.file) return std::nullopt;
    auto meta = readHeader(object.file.get());
    // Two keys with one SHA-256 cannot be had; the check costs nothing.
    if (!meta || meta->key != key) return std::nullopt;
    object.meta = std::move(*meta);
    return object;
}

ObjectFolder::Status ObjectFolder::remove(const std::string& bucket, const std::string& key) {
    if (!bucketExists(bucket)) return Status::noSuchBucket;
    fs::path path = objectPath(bucket, key);
    std::lock_guard lock(lockFor(bucket, key));
    if (::unlink(path.c_str()) == 0)
        syncFolder(path.parent_path());
    else if (errno != ENOENT && errno != ENOTDIR)
        fail("remove " + path.string());
    return Status::ok;
}

std::vector<ObjectMeta> ObjectFolder::list(const std::string& bucket, const std::string& prefix,
                                           const std::string& startAfter, int maxKeys, bool* truncated) const {
    std::vector<ObjectMeta> found;
    std::error_code error;
    for (const auto& fan : fs::directory_iterator(bucketPath(bucket), error)) {
        if (!fan.is_directory()) continue;
        for (const auto& entry : fs::directory_iterator(fan.path(), error)) {
            if (entry.path().extension() != ".obj") continue;
            auto meta = readHeaderAt(entry.path());
            if (!meta || !meta->key.starts_with(prefix) || meta->key <= startAfter) continue;
            found.push_back(std::move(*meta));
        }
    }
    std::sort(found.begin(), found.end(), [](const ObjectMeta& a, const ObjectMeta& b) { return a.key < b.key; });
    *truncated = found.size() > static_cast<std::size_t>(std::max(maxKeys, 0));
    if (*truncated) found.resize(static_cast<std::size_t>(std::max(maxKeys, 0)));
    return found;
}

std::optional<std::string> ObjectFolder::createUpload(const std::string& bucket, const std::string& key,
                                                      const std::string& contentType) {
    if (!bucketExists(bucket)) return std::nullopt;
    std::string uploadId = randomHex(16);
    fs::path folder = uploadPath(uploadId);
    makeFolder(folder);
    ObjectMeta description;
    description.key = key;
    description.etag = bucket;  // the upload's bucket rides in the tag field
    description.contentType = contentType;
    description.mtime = secondsOf(clock_());
    auto pending = beginIn(folder, folder / "upload", false);
    commitFile(*pending, description);
    syncFolder(root_ / "uploads");
    return uploadId;
}

std::optional<std::pair<std::string, std::string>> ObjectFolder::uploadTarget(const std::string& uploadId) const {
    if (!isValidUploadId(uploadId)) return std::nullopt;
    auto description = readHeaderAt(uploadPath(uploadId) / "upload");
    if (!description) return std::nullopt;
    return std::make_pair(description->etag, description->key);
}

std::unique_ptr<ObjectFolder::Pending> ObjectFolder::beginPart(const std::string& uploadId, const std::string& bucket,
                                                               const std::string& key, bool hashPayload) {
    auto target = uploadTarget(uploadId);
    if (!target || target->first != bucket || target->second != key) return nullptr;
    return beginIn(uploadPath(uploadId), {}, hashPayload);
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
    // An abort that removed the folder meanwhile leaves the rename failing.
    if (!uploadTarget(uploadId)) return Status::noSuchUpload;
    try {
        commitFile(pending, part);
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
    if (!target || target->first != bucket || target->second != key) return Status::noSuchUpload;
    auto description = readHeaderAt(uploadPath(uploadId) / "upload");
    if (!description) return Status::noSuchUpload;
    // Every named part must be stored with the tag given, in rising order,
    // and all but the last large enough; otherwise nothing changes.
    std::vector<ObjectMeta> stored;
    int previous = 0;
    for (const auto& part : parts) {
        if (part.partNumber <= previous) return Status::invalidPartOrder;
        previous = part.partNumber;
        auto found = readHeaderAt(uploadPath(uploadId) / partName(part.partNumber));
        if (!found || unquoted(found->etag) != unquoted(part.etag)) return Status::invalidPart;
        stored.push_back(std::move(*found));
    }
    for (std::size_t i = 0; i + 1 < stored.size(); ++i)
        if (stored[i].size < S3Limits::minPartBytes) return Status::entityTooSmall;

    // Assembled into a temporary file beside the object and renamed over it
    // whole; the parts go only once the object is in place.
    fs::path final = objectPath(bucket, key);
    makeFolder(final.parent_path());
    auto pending = beginIn(final.parent_path(), final, false);
    Bytes digests;
    std::uint64_t offset = headerBytes;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        fs::path partPath = uploadPath(uploadId) / partName(parts[i].partNumber);
        UniqueFd source(::open(partPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!source) return Status::invalidPart;
        loff_t in = static_cast<loff_t>(headerBytes), out = static_cast<loff_t>(offset);
        std::uint64_t left = stored[i].size;
        while (left > 0) {
            ssize_t moved = ::copy_file_range(source.get(), &in, pending->file_.get(), &out, left, 0);
            if (moved < 0 && errno == EINTR) continue;
            if (moved <= 0) fail("assemble " + final.string());
            left -= static_cast<std::uint64_t>(moved);
        }
        offset += stored[i].size;
        auto digest = fromHex(stored[i].md5);
        if (!digest) return Status::invalidPart;
        digests.insert(digests.end(), digest->begin(), digest->end());
    }
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int md5Length = 0;
    EVP_Digest(digests.data(), digests.size(), md5, &md5Length, EVP_md5(), nullptr);
    ObjectMeta object;
    object.key = key;
    object.size = offset - headerBytes;
    object.etag = fmt::format("\"{}-{}\"", hexLower(ByteView(md5, md5Length)), stored.size());
    object.contentType = description->contentType;
    object.mtime = secondsOf(clock_());
    {
        std::lock_guard lock(lockFor(bucket, key));
        // Checked again under the key's lock: the upload may have been
        // completed or aborted by another request meanwhile.
        if (!uploadTarget(uploadId)) return Status::noSuchUpload;
        if (condition.ifMatch || condition.ifNoneMatch) {
            auto current = readHeaderAt(final);
            if (condition.ifNoneMatch && current) return Status::preconditionFailed;
            if (condition.ifMatch && (!current || !matchesTag(*condition.ifMatch, current->etag)))
                return Status::preconditionFailed;
        }
        commitFile(*pending, object);
        std::error_code ignored;
        fs::remove_all(uploadPath(uploadId), ignored);
    }
    if (meta) *meta = object;
    return Status::ok;
}

ObjectFolder::Status ObjectFolder::abort(const std::string& uploadId, const std::string& bucket,
                                         const std::string& key) {
    auto target = uploadTarget(uploadId);
    if (!target || target->first != bucket || target->second != key) return Status::noSuchUpload;
    std::lock_guard lock(lockFor(bucket, key));
    std::error_code ignored;
    fs::remove_all(uploadPath(uploadId), ignored);
    return Status::ok;
}

std::optional<std::vector<ObjectMeta>> ObjectFolder::listParts(const std::string& uploadId, const std::string& bucket,
                                                               const std::string& key) const {
    auto target = uploadTarget(uploadId);
    if (!target || target->first != bucket || target->second != key) return std::nullopt;
    std::vector<std::pair<int, ObjectMeta>> parts;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(uploadPath(uploadId), error)) {
        std::string name = entry.path().filename();
        if (!name.starts_with("part-") || name.size() != 10) continue;
        auto number = parseDecimal(std::string_view(name).substr(5));
        auto meta = readHeaderAt(entry.path());
        if (number && meta) parts.emplace_back(static_cast<int>(*number), std::move(*meta));
    }
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ObjectMeta> out;
    for (auto& [number, meta] : parts) {
        meta.key = std::to_string(number);
        out.push_back(std::move(meta));
    }
    return out;
}

ObjectFolder::SweepCount ObjectFolder::sweep() {
    SweepCount count;
    const std::int64_t cutoff = secondsOf(clock_() - sweepAge);
    auto olderThanCutoff = [&](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && info.st_mtime < cutoff;
    };
    std::error_code error;
    for (const auto& upload : fs::directory_iterator(root_ / "uploads", error)) {
        // An upload counts as abandoned once none of its files changed for a day.
        bool stale = olderThanCutoff(upload.path());
        std::error_code inner;
        for (const auto& file : fs::directory_iterator(upload.path(), inner))
            if (!olderThanCutoff(file.path())) stale = false;
        if (!stale) continue;
        fs::remove_all(upload.path(), inner);
        ++count.uploads;
    }
    for (const auto& bucket : fs::directory_iterator(root_ / "buckets", error)) {
        std::error_code inner;
        for (const auto& fan : fs::directory_iterator(bucket.path(), inner)) {
            std::error_code files;
            for (const auto& file : fs::directory_iterator(fan.path(), files)) {
                if (!file.path().filename().string().starts_with(tempPrefix) || !olderThanCutoff(file.path())) continue;
                if (::unlink(file.path().c_str()) == 0) ++count.temporaries;
            }
        }
    }
    return count;
}

}  // namespace tarnu
