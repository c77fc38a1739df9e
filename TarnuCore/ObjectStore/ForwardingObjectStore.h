/*
 * Hands each store operation to the shared store behind it and keeps no state beyond that pointer.
 * The inherited update() is not overridden here: it runs on the outer object and calls its virtual
 * getObject and conditional putObject, so a wrapper that overrides either of them changes what
 * update() does as well.
 */
#pragma once

#include <memory>

#include "TarnuCore/ObjectStore/ObjectStore.h"

namespace tarnu {

// A store that passes every call to `base` unchanged: the ground for a
// wrapper that changes only some operations, which overrides just those.
// Immutable; as thread-safe as `base`.
class ForwardingObjectStore : public ObjectStore {
  public:
    // `base` must not be null: the operations below dereference it without a check. Shared
    // ownership keeps the inner store alive for as long as the wrapper exists.
    explicit ForwardingObjectStore(std::shared_ptr<ObjectStore> base) : base_(std::move(base)) {}

    const std::shared_ptr<ObjectStore>& base() const { return base_; }

    void putObject(const std::string& key, ByteView data) override { base_->putObject(key, data); }
    std::string createMultipartUpload(const std::string& key, std::uint64_t size, int parts) override {
        return base_->createMultipartUpload(key, size, parts);
    }
    std::string uploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                           ByteView data) override {
        return base_->uploadPart(key, uploadId, partNumber, data);
    }
    void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts) override {
        base_->completeMultipartUpload(key, uploadId, parts);
    }
    void abortMultipartUpload(const std::string& key, const std::string& uploadId) override {
        base_->abortMultipartUpload(key, uploadId);
    }
    void deleteObject(const std::string& key) override { base_->deleteObject(key); }
    std::optional<std::uint64_t> headObject(const std::string& key) override { return base_->headObject(key); }
    std::string downloadURL(const std::string& key, std::int64_t expires) override {
        return base_->downloadURL(key, expires);
    }
    bool putObject(const std::string& key, ByteView data, const std::optional<WriteCondition>& condition) override {
        return base_->putObject(key, data, condition);
    }
    // Forwarded rather than left to the default in ObjectStore, which would read over this
    // object's own downloadURL. A wrapper that overrides downloadURL alone therefore leaves
    // getObject reading as `base` does.
    StoredObject getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) override {
        return base_->getObject(key, ifNoneMatch);
    }

  private:
    std::shared_ptr<ObjectStore> base_;
};

}  // namespace tarnu
