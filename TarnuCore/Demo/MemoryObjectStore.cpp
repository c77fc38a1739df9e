/*
 * Holds objects and open multipart uploads in two maps. Plain writes, conditional writes and
 * completed uploads end in `storeLocked`, the one place that replaces bytes and tag together.
 * Parts wait under their upload id, apart from the objects, so nothing of an upload can be read
 * before its completion. Operations take `mutex_` once and keep it from the first lookup to the
 * last change; `storeLocked` relies on that and must not lock again.
 */
#include "TarnuCore/Demo/MemoryObjectStore.h"

#include <algorithm>

#include "TarnuCrypto/UUID.h"

namespace tarnu {

namespace {

// A fresh random tag: a UUID in quotes, as the real stores quote theirs.
std::string freshETag() { return "\"" + UUID::random().uppercased() + "\""; }

// Compares plain ASCII ranges rather than calling `isalnum`, so the answer does not depend on the
// locale and bytes from 0x80 up are always escaped.
bool unreservedOrSlash(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

}  // namespace

void MemoryObjectStore::storeLocked(const std::string& key, Bytes data) {
    objects_[key] = Object{std::move(data), freshETag()};
}

void MemoryObjectStore::putObject(const std::string& key, ByteView data) {
    std::lock_guard lock(mutex_);
    storeLocked(key, Bytes(data.begin(), data.end()));
}

std::string MemoryObjectStore::createMultipartUpload(const std::string&, std::uint64_t, int) {
    std::string id = UUID::random().uppercased();
    std::lock_guard lock(mutex_);
    // Indexing alone opens the upload with no parts, so a completion that names a part too early
    // gets InvalidPart, not NoSuchUpload.
    uploads_[id];
    return id;
}

std::string MemoryObjectStore::uploadPart(const std::string&, const std::string& uploadId, int partNumber,
                                          ByteView data) {
    std::lock_guard lock(mutex_);
    uploads_[uploadId][partNumber] = Bytes(data.begin(), data.end());
    return "\"part-" + std::to_string(partNumber) + "\"";
}

void MemoryObjectStore::completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                                const std::vector<CompletedPart>& parts) {
    std::lock_guard lock(mutex_);
    auto upload = uploads_.find(uploadId);
    if (upload == uploads_.end()) throw R2Error::http(404, "NoSuchUpload", "The specified upload does not exist.");
    if (parts.empty()) throw R2Error::http(400, "MalformedXML", "A completion must name at least one part.");

    std::vector<int> numbers;
    numbers.reserve(parts.size());
    for (const auto& part : parts) numbers.push_back(part.partNumber);
    // Only the numbers are sorted, not the caller's list. Sorting also brings repeats together for
    // the check below: 3, 1, 3 becomes 1, 3, 3 and is refused, while 2, 1 becomes 1, 2 and is
    // accepted.
    std::stable_sort(numbers.begin(), numbers.end());
    // A part named twice would be joined twice; S3 refuses such a list.
    if (std::adjacent_find(numbers.begin(), numbers.end()) != numbers.end())
        throw R2Error::http(400, "InvalidPartOrder", "The list of parts was not in ascending order.");

    // This pass finds every part before anything is joined or stored, so a throw here leaves both
    // maps as they were. Uploaded parts that the list leaves out are simply not joined.
    std::size_t size = 0;
    for (int number : numbers) {
        auto found = upload->second.find(number);
        if (found == upload->second.end())
            throw R2Error::http(400, "InvalidPart", "One or more of the specified parts could not be found.");
        size += found->second.size();
    }
    Bytes joined;
    joined.reserve(size);
    for (int number : numbers) {
        const Bytes& part = upload->second.at(number);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    storeLocked(key, std::move(joined));
    // The iterator is still valid, as `storeLocked` touches only `objects_`. With the entry gone,
    // completing the same id again answers NoSuchUpload.
    uploads_.erase(upload);
}

void MemoryObjectStore::abortMultipartUpload(const std::string&, const std::string& uploadId) {
    std::lock_guard lock(mutex_);
    uploads_.erase(uploadId);
}

void MemoryObjectStore::deleteObject(const std::string& key) {
    std::lock_guard lock(mutex_);
    objects_.erase(key);
}

std::optional<std::uint64_t> MemoryObjectStore::headObject(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(key);
    if (found == objects_.end()) return std::nullopt;
    return found->second.data.size();
}

std::string MemoryObjectStore::downloadURL(const std::string& key, std::int64_t) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "memory:///";
    // The unsigned type keeps `c >> 4` within 0 to 15 for bytes from 0x80 up, where a signed char
    // could index before the table. A space, 0x20, becomes %20.
    for (unsigned char c : key) {
        if (unreservedOrSlash(c)) {
            url += char(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 0xF];
        }
    }
    return url;
}

bool MemoryObjectStore::putObject(const std::string& key, ByteView data,
                                  const std::optional<WriteCondition>& condition) {
    std::lock_guard lock(mutex_);
    // The check and the write share one lock, so no other write can come between them. An
    // `ifMatch` on a key that is not stored fails like a stale tag.
    if (condition) {
        auto found = objects_.find(key);
        bool holds = condition->kind == WriteCondition::Kind::ifNoneExists
                         ? found == objects_.end()
                         : found != objects_.end() && found->second.etag == condition->etag;
        if (!holds) throw WriteConflict();
    }
    storeLocked(key, Bytes(data.begin(), data.end()));
    return true;
}

StoredObject MemoryObjectStore::getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(key);
    // Absence is settled before the tag is compared, so a reader holding the tag of a deleted
    // object hears missing, never unchanged.
    if (found == objects_.end()) return StoredObject::missing();
    if (ifNoneMatch && *ifNoneMatch == found->second.etag) return StoredObject::unchanged();
    return StoredObject::found(found->second.data, found->second.etag);
}

std::vector<std::string> MemoryObjectStore::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    result.reserve(objects_.size());
    for (const auto& [key, object] : objects_) result.push_back(key);
    return result;
}

std::optional<Bytes> MemoryObjectStore::data(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(key);
    if (found == objects_.end()) return std::nullopt;
    return found->second.data;
}

}  // namespace tarnu
