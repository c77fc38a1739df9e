#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TarnuCore/ObjectStore/ObjectStore.h"

namespace tarnu::test {

// A deterministic store in memory that keeps the contract: conditions are
// honoured (a lost one throws WriteConflict), entity tags are quoted hashes
// of the bytes (multipart ones end in "-<parts>"), multipart uploads assemble
// parts in part-number order. Thread-safe. Knobs let tests take the paths a
// real store rarely takes.
class InMemoryObjectStore : public ObjectStore {
  public:
    // When false, reads answer `found` without an entity tag.
    bool giveETags = true;
    // What conditional puts answer on success (the brokered store answers false).
    bool vouchForConditions = true;

    void putObject(const std::string& key, ByteView data) override;
    std::string createMultipartUpload(const std::string& key, std::uint64_t size, int parts) override;
    std::string uploadPart(const std::string& key, const std::string& uploadId, int partNumber, ByteView data) override;
    void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts) override;
    void abortMultipartUpload(const std::string& key, const std::string& uploadId) override;
    void deleteObject(const std::string& key) override;
    std::optional<std::uint64_t> headObject(const std::string& key) override;
    std::string downloadURL(const std::string& key, std::int64_t expires) override;
    bool putObject(const std::string& key, ByteView data, const std::optional<WriteCondition>& condition) override;
    StoredObject getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) override;

    // Direct access for assertions.
    std::optional<Bytes> contents(const std::string& key) const;
    std::size_t openUploads() const;
    static std::string etagOf(ByteView data);

  private:
    struct Object {
        Bytes data;
        std::string etag;
    };
    struct Upload {
        std::string key;
        std::map<int, std::pair<Bytes, std::string>> parts;
    };

    mutable std::mutex mutex_;
    std::map<std::string, Object> objects_;  // guarded by mutex_
    std::map<std::string, Upload> uploads_;  // guarded by mutex_
    int nextUpload_ = 1;                     // guarded by mutex_
};

// Decorates a store with injected failures and a call log: the k-th call
// (counting every operation from 1) throws the given error instead of
// reaching the wrapped store. `beforeCall` runs before each call is
// forwarded (to let "another writer" act at a chosen moment).
class FaultyObjectStore : public ObjectStore {
  public:
    explicit FaultyObjectStore(std::shared_ptr<ObjectStore> base) : base_(std::move(base)) {}

    void failCall(int k, std::exception_ptr error);
    std::function<void(int call, const std::string& operation)> beforeCall;
    // "operation key" per call, in order.
    std::vector<std::string> calls() const;

    void putObject(const std::string& key, ByteView data) override;
    std::string createMultipartUpload(const std::string& key, std::uint64_t size, int parts) override;
    std::string uploadPart(const std::string& key, const std::string& uploadId, int partNumber, ByteView data) override;
    void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts) override;
    void abortMultipartUpload(const std::string& key, const std::string& uploadId) override;
    void deleteObject(const std::string& key) override;
    std::optional<std::uint64_t> headObject(const std::string& key) override;
    std::string downloadURL(const std::string& key, std::int64_t expires) override;
    bool putObject(const std::string& key, ByteView data, const std::optional<WriteCondition>& condition) override;
    StoredObject getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) override;

  private:
    void enter(const std::string& operation, const std::string& key);

    std::shared_ptr<ObjectStore> base_;
    mutable std::mutex mutex_;
    std::map<int, std::exception_ptr> failures_;  // guarded by mutex_
    std::vector<std::string> calls_;              // guarded by mutex_
};

}  // namespace tarnu::test
