/*
 * Sorts the store interface into calls that end in refuse(), which covers each step of a multipart
 * upload, and calls that go to base_. No state changes after construction, so a refusal stays the
 * same for the life of the object.
 */
#include "TarnuCore/Teams/ReadOnlyObjectStore.h"

namespace tarnu {

ReadOnlyObjectStore::ReadOnlyObjectStore(std::shared_ptr<ObjectStore> base, TeamError reason)
    : base_(std::move(base)), reason_(std::move(reason)) {}

// The error built here is of a kind for which isKeyWait() is false: waiting doesn't turn a viewer
// into a member.
ReadOnlyObjectStore::ReadOnlyObjectStore(std::shared_ptr<ObjectStore> base, const std::string& teamName)
    : ReadOnlyObjectStore(std::move(base), TeamError::readOnly(teamName)) {}

void ReadOnlyObjectStore::putObject(const std::string&, ByteView) { refuse(); }
std::string ReadOnlyObjectStore::createMultipartUpload(const std::string&, std::uint64_t, int) { refuse(); }
std::string ReadOnlyObjectStore::uploadPart(const std::string&, const std::string&, int, ByteView) { refuse(); }
void ReadOnlyObjectStore::completeMultipartUpload(const std::string&, const std::string&,
                                                  const std::vector<CompletedPart>&) {
    refuse();
}
void ReadOnlyObjectStore::abortMultipartUpload(const std::string&, const std::string&) { refuse(); }
void ReadOnlyObjectStore::deleteObject(const std::string&) { refuse(); }
// Throws instead of returning false, so a refusal can't be taken for a result of the conditional
// write.
bool ReadOnlyObjectStore::putObject(const std::string&, ByteView, const std::optional<WriteCondition>&) { refuse(); }

// The reads dereference base_ unchecked, so it must not be null.
std::optional<std::uint64_t> ReadOnlyObjectStore::headObject(const std::string& key) { return base_->headObject(key); }
std::string ReadOnlyObjectStore::downloadURL(const std::string& key, std::int64_t expires) {
    return base_->downloadURL(key, expires);
}
StoredObject ReadOnlyObjectStore::getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) {
    return base_->getObject(key, ifNoneMatch);
}

}  // namespace tarnu
