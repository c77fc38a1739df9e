/*
 * Forwards each object store call to another store with a fixed prefix put before the key, and
 * passes the other arguments and the results through unchanged. It keeps no record of keys or
 * uploads, so several wrappers with different prefixes can share one base store.
 */
#pragma once

#include <memory>
#include <string>

#include "TarnuCore/ObjectStore/ObjectStore.h"

namespace tarnu::test {

// Puts every key of a store that writes fixed top-level keys (labels.enc,
// drives.enc, manifest.enc) under a prefix of its own, so tests sharing one
// test server's bucket never see each other's objects.
class PrefixedObjectStore final : public ObjectStore {
  public:
    // The prefix is joined to the key as it is, with no separator added: "t1/" and "labels.enc"
    // give "t1/labels.enc", while "t1" would give "t1labels.enc".
    PrefixedObjectStore(std::shared_ptr<ObjectStore> base, std::string prefix)
        : base_(std::move(base)), prefix_(std::move(prefix)) {}

    void putObject(const std::string& key, ByteView data) override { base_->putObject(prefix_ + key, data); }
    std::string createMultipartUpload(const std::string& key, std::uint64_t size, int parts) override {
        return base_->createMultipartUpload(prefix_ + key, size, parts);
    }
    std::string uploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                           ByteView data) override {
        // An S3 upload id belongs to the key it was created for, so creating, uploading,
        // completing and aborting must all add the same prefix.
        return base_->uploadPart(prefix_ + key, uploadId, partNumber, data);
    }
    void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts) override {
        base_->completeMultipartUpload(prefix_ + key, uploadId, parts);
    }
    void abortMultipartUpload(const std::string& key, const std::string& uploadId) override {
        base_->abortMultipartUpload(prefix_ + key, uploadId);
    }
    void deleteObject(const std::string& key) override { base_->deleteObject(prefix_ + key); }
    std::optional<std::uint64_t> headObject(const std::string& key) override {
        return base_->headObject(prefix_ + key);
    }
    std::string downloadURL(const std::string& key, std::int64_t expires) override {
        // The prefix is not taken off again: the URL is made for the prefixed key, where putObject
        // stored the data.
        return base_->downloadURL(prefix_ + key, expires);
    }
    bool putObject(const std::string& key, ByteView data, const std::optional<WriteCondition>& condition) override {
        // The condition is checked by the base store against the prefixed key, so an object of the
        // same name under another prefix does not affect it.
        return base_->putObject(prefix_ + key, data, condition);
    }
    StoredObject getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) override {
        return base_->getObject(prefix_ + key, ifNoneMatch);
    }

  private:
    std::shared_ptr<ObjectStore> base_;
    std::string prefix_;
};

}  // namespace tarnu::test
