#pragma once

#include <memory>

#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Teams/TeamError.h"

namespace tarnu {

// Wraps a store so that everything built on it can read but never change
// anything: reads go to the wrapped store unchanged; every write throws
// `reason` at once, without any request. Immutable; as thread-safe as `base`.
class ReadOnlyObjectStore final : public ObjectStore {
  public:
    ReadOnlyObjectStore(std::shared_ptr<ObjectStore> base, TeamError reason);
    // For a viewer of the named team.
    ReadOnlyObjectStore(std::shared_ptr<ObjectStore> base, const std::string& teamName);

    const std::shared_ptr<ObjectStore>& base() const { return base_; }
    const TeamError& reason() const { return reason_; }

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
    [[noreturn]] void refuse() const { throw reason_; }

    std::shared_ptr<ObjectStore> base_;
    TeamError reason_;
};

}  // namespace tarnu
