#pragma once

// The one S3-compatible store the service holds keys for. The service never
// reads object content: it presigns links for the callers and runs the few
// requests a link cannot (multipart create, complete and abort, delete,
// head), and relays the sealed bytes of shared objects to share pages, which
// reach no origin but the service's. Every key it is given here is already the bucket's key, under the
// caller's own prefix.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TarnuCore/ObjectStore/R2Client.h"

namespace tarnu {

class ObjectBroker {
  public:
    virtual ~ObjectBroker() = default;
    using QueryItems = R2Client::QueryItems;

    // A link for one request on the object, valid for `expires` seconds.
    virtual std::string presign(const std::string& method, const std::string& key, const QueryItems& query,
                                std::int64_t expires) = 0;
    virtual std::string createMultipartUpload(const std::string& key) = 0;
    virtual void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                         const std::vector<CompletedPart>& parts) = 0;
    virtual void abortMultipartUpload(const std::string& key, const std::string& uploadId) = 0;
    virtual void deleteObject(const std::string& key) = 0;
    virtual std::optional<std::uint64_t> headObject(const std::string& key) = 0;
    // Bytes [offset, offset + length) of the object, cut at its end (empty
    // past it); nothing for a missing object. Throws when the store fails.
    // This one reads through a presigned link of `presign`.
    virtual std::optional<Bytes> readRange(const std::string& key, std::uint64_t offset, std::uint64_t length);
};

// Over R2Client: Signature Version 4, path-style URLs.
class S3ObjectBroker final : public ObjectBroker {
  public:
    explicit S3ObjectBroker(R2Credentials credentials);

    std::string presign(const std::string& method, const std::string& key, const QueryItems& query,
                        std::int64_t expires) override;
    std::string createMultipartUpload(const std::string& key) override;
    void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts) override;
    void abortMultipartUpload(const std::string& key, const std::string& uploadId) override;
    void deleteObject(const std::string& key) override;
    std::optional<std::uint64_t> headObject(const std::string& key) override;

  private:
    R2Client client_;
    SigV4 signer_;
};

// The store's keys from a KEY=VALUE file (R2_ACCOUNT_ID, R2_ACCESS_KEY_ID,
// R2_SECRET_ACCESS_KEY, R2_BUCKET, optional R2_ENDPOINT), the form the
// client imports. Throws std::invalid_argument naming what is missing; the
// message never holds the secret.
R2Credentials parseStoreKeys(std::string_view text);

}  // namespace tarnu
