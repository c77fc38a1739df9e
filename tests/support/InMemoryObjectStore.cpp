/*
 * Implements an object store on maps, and a decorator that logs calls and makes chosen ones fail.
 * In the store, single puts write objects_ directly, while multipart data waits in uploads_ and
 * becomes an object only on completion. Each operation holds the store's mutex_ throughout, so its
 * checks and its write are one step. The decorator passes every operation through enter first,
 * which numbers and logs it, runs the hook and may throw before the wrapped store is touched.
 */
#include "support/InMemoryObjectStore.h"

#include "TarnuCrypto/Digest.h"

namespace tarnu::test {

// Hashes the content alone, so equal bytes give equal tags: after a change and a change back, an
// old tag matches again.
std::string InMemoryObjectStore::etagOf(ByteView data) {
    auto digest = sha256(data);
    return "\"" + hexLower(ByteView(digest).first(16)) + "\"";
}

void InMemoryObjectStore::putObject(const std::string& key, ByteView data) {
    std::lock_guard guard(mutex_);
    objects_[key] = Object{Bytes(data.begin(), data.end()), etagOf(data)};
}

bool InMemoryObjectStore::putObject(const std::string& key, ByteView data,
                                    const std::optional<WriteCondition>& condition) {
    // Check and write share this lock, so of two writers racing with ifNoneExists only one
    // succeeds and the other gets WriteConflict.
    std::lock_guard guard(mutex_);
    auto found = objects_.find(key);
    if (condition) {
        bool holds = condition->kind == WriteCondition::Kind::ifNoneExists
                         ? found == objects_.end()
                         : found != objects_.end() && found->second.etag == condition->etag;
        if (!holds) throw WriteConflict();
    }
    objects_[key] = Object{Bytes(data.begin(), data.end()), etagOf(data)};
    return vouchForConditions;
}

StoredObject InMemoryObjectStore::getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) {
    std::lock_guard guard(mutex_);
    auto found = objects_.find(key);
    if (found == objects_.end()) return StoredObject::missing();
    // Compared even when giveETags is false; that knob only hides the tag from the answer.
    if (ifNoneMatch && *ifNoneMatch == found->second.etag) return StoredObject::unchanged();
    return StoredObject::found(found->second.data,
                               giveETags ? std::optional<std::string>(found->second.etag) : std::nullopt);
}

// Size and part count are ignored. The key is kept so that later calls with this id but another
// key are refused.
std::string InMemoryObjectStore::createMultipartUpload(const std::string& key, std::uint64_t, int) {
    std::lock_guard guard(mutex_);
    std::string id = "upload-" + std::to_string(nextUpload_++);
    uploads_[id] = Upload{key, {}};
    return id;
}

std::string InMemoryObjectStore::uploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                            ByteView data) {
    std::lock_guard guard(mutex_);
    auto found = uploads_.find(uploadId);
    if (found == uploads_.end() || found->second.key != key) throw R2Error::http(404, "NoSuchUpload");
    if (partNumber < 1 || partNumber > 10000) throw R2Error::http(400, "InvalidArgument");
    std::string etag = etagOf(data);
    // Sending a part number again replaces the earlier bytes and tag, so completion must then name
    // the new tag.
    found->second.parts[partNumber] = {Bytes(data.begin(), data.end()), etag};
    return etag;
}

void InMemoryObjectStore::completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                                  const std::vector<CompletedPart>& parts) {
    std::lock_guard guard(mutex_);
    auto found = uploads_.find(uploadId);
    if (found == uploads_.end() || found->second.key != key) throw R2Error::http(404, "NoSuchUpload");
    std::map<int, std::string> given;
    for (const auto& part : parts) given[part.partNumber] = part.etag;
    // The map drops repeated numbers, so parts 1, 1 leave one entry against two given and are
    // refused. Gaps such as 1, 3 pass.
    if (given.empty() || given.size() != parts.size()) throw R2Error::http(400, "InvalidPart");
    Bytes whole;
    // Walks by ascending number, whatever order the caller listed: 2, 1 is joined as 1, 2.
    // Uploaded parts not listed are left out. A throw here leaves the upload open and the stored
    // object unchanged.
    for (const auto& [number, etag] : given) {
        auto part = found->second.parts.find(number);
        if (part == found->second.parts.end() || part->second.second != etag) throw R2Error::http(400, "InvalidPart");
        append(whole, part->second.first);
    }
    std::string etag = etagOf(whole);
    // Inserted before the closing quote: "ab" from three parts becomes "ab-3".
    etag.insert(etag.size() - 1, "-" + std::to_string(given.size()));
    objects_[key] = Object{std::move(whole), etag};
    uploads_.erase(found);
}

// The key is not checked, and an unknown id is no error.
void InMemoryObjectStore::abortMultipartUpload(const std::string&, const std::string& uploadId) {
    std::lock_guard guard(mutex_);
    uploads_.erase(uploadId);
}

void InMemoryObjectStore::deleteObject(const std::string& key) {
    std::lock_guard guard(mutex_);
    objects_.erase(key);
}

std::optional<std::uint64_t> InMemoryObjectStore::headObject(const std::string& key) {
    std::lock_guard guard(mutex_);
    auto found = objects_.find(key);
    if (found == objects_.end()) return std::nullopt;
    return found->second.data.size();
}

// Makes the link from the key alone, whether or not the object exists; the expiry is ignored.
std::string InMemoryObjectStore::downloadURL(const std::string& key, std::int64_t) { return "memory:///" + key; }

std::optional<Bytes> InMemoryObjectStore::contents(const std::string& key) const {
    std::lock_guard guard(mutex_);
    auto found = objects_.find(key);
    if (found == objects_.end()) return std::nullopt;
    return found->second.data;
}

std::size_t InMemoryObjectStore::openUploads() const {
    std::lock_guard guard(mutex_);
    return uploads_.size();
}

// Numbers are never reused, so each failure strikes at most once: with k = 2, a retry is call 3
// and goes through.
void FaultyObjectStore::failCall(int k, std::exception_ptr error) {
    std::lock_guard guard(mutex_);
    failures_[k] = std::move(error);
}

std::vector<std::string> FaultyObjectStore::calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

void FaultyObjectStore::enter(const std::string& operation, const std::string& key) {
    int call;
    std::exception_ptr failure;
    {
        std::lock_guard guard(mutex_);
        // Logged before any failure is thrown, so failed calls count and appear in calls() too.
        calls_.push_back(operation + " " + key);
        call = static_cast<int>(calls_.size());
        if (auto found = failures_.find(call); found != failures_.end()) failure = found->second;
    }
    // Runs without the lock, so the hook may use this store again or call failCall. The failure
    // for the current call is already picked by then, so failCall from the hook affects later
    // calls only.
    if (beforeCall) beforeCall(call, operation);
    if (failure) std::rethrow_exception(failure);
}

void FaultyObjectStore::putObject(const std::string& key, ByteView data) {
    enter("put", key);
    base_->putObject(key, data);
}
std::string FaultyObjectStore::createMultipartUpload(const std::string& key, std::uint64_t size, int parts) {
    enter("create", key);
    return base_->createMultipartUpload(key, size, parts);
}
std::string FaultyObjectStore::uploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                          ByteView data) {
    enter("part", key);
    return base_->uploadPart(key, uploadId, partNumber, data);
}
void FaultyObjectStore::completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                                const std::vector<CompletedPart>& parts) {
    enter("complete", key);
    base_->completeMultipartUpload(key, uploadId, parts);
}
void FaultyObjectStore::abortMultipartUpload(const std::string& key, const std::string& uploadId) {
    enter("abort", key);
    base_->abortMultipartUpload(key, uploadId);
}
void FaultyObjectStore::deleteObject(const std::string& key) {
    enter("delete", key);
    base_->deleteObject(key);
}
std::optional<std::uint64_t> FaultyObjectStore::headObject(const std::string& key) {
    enter("head", key);
    return base_->headObject(key);
}
std::string FaultyObjectStore::downloadURL(const std::string& key, std::int64_t expires) {
    enter("link", key);
    return base_->downloadURL(key, expires);
}
// Logged under a name of its own, so tests can tell conditional puts from plain ones.
bool FaultyObjectStore::putObject(const std::string& key, ByteView data,
                                  const std::optional<WriteCondition>& condition) {
    enter("conditionalPut", key);
    return base_->putObject(key, data, condition);
}
StoredObject FaultyObjectStore::getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) {
    enter("get", key);
    return base_->getObject(key, ifNoneMatch);
}

}  // namespace tarnu::test
