#pragma once

// The one S3-compatible store the service holds keys for. The service never
// reads object content: it presigns links for the callers and runs the few
// requests a link cannot (multipart create, complete and abort, delete,
// head), and relays the sealed bytes of shared objects to share pages, which
// reach no origin but the service's. Every key it is given here is already the bucket's key, under the
// caller's own prefix.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ServiceServer/Server/Hashing.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/ObjectStore/SigV4.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

class ObjectBroker {
  public:
    virtual ~ObjectBroker() = default;
    using QueryItems = R2Client::QueryItems;

    // A link for one request on the object, valid for `expires` seconds.
    virtual std::string presign(const std::string& method, const std::string& key, const QueryItems& query,
                                std::int64_t expires) = 0;
    // Links without a query for each of `keys`, in their order: what
    // `presign` gives for each. A links call asks for hundreds.
    virtual std::vector<std::string> presignAll(const std::string& method, const std::vector<std::string>& keys,
                                                std::int64_t expires);
    // The same links handed to `each` with the key's index, in order, the
    // text valid only during the call: a links call writes them straight
    // into its answer. The keys are views, so a batch's bucket keys can sit
    // side by side in one text.
    using LinkSink = std::function<void(std::size_t index, std::string_view link)>;
    virtual void presignEach(const std::string& method, const std::vector<std::string_view>& keys, std::int64_t expires,
                             const LinkSink& each);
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
    // The keys under `prefix` in key order, at most `most` of objects and
    // groups together; with a delimiter, the keys holding it past the prefix
    // come as groups (their prefix up to and with the delimiter). Throws when
    // the store fails. This one lists through presigned links of `presign`.
    struct Listing {
        std::vector<std::pair<std::string, std::uint64_t>> objects;  // key and size
        std::vector<std::string> groups;
        bool truncated = false;  // more than `most` were there
    };
    virtual Listing list(const std::string& prefix, const std::string& delimiter, std::size_t most);
};

// Presigned links for the store's objects, the very URL that
// SigV4::presign gives for R2Client::objectURL, byte for byte. A links call
// signs hundreds at once, so the day's signing key is derived once per date
// and kept (four HMACs fewer per link), and the canonical strings are built
// straight from the key rather than by parsing a URL made a moment before.
// Safe to use from any thread at once.
class LinkSigner {
  public:
    explicit LinkSigner(const R2Credentials& credentials, SigV4::Clock clock = SigV4{}.clock);

    // `key` is the bucket's key; the lifetime must be 1 to
    // SigV4::maxPresignExpiry seconds (std::invalid_argument otherwise).
    std::string presign(std::string_view method, std::string_view key, const R2Client::QueryItems& query,
                        std::int64_t expires) const;
    // Each of `keys` without a query, all at the same moment.
    std::vector<std::string> presignAll(std::string_view method, const std::vector<std::string>& keys,
                                        std::int64_t expires) const;
    // The same, each link handed on as ObjectBroker::presignEach does.
    void presignEach(std::string_view method, const std::vector<std::string_view>& keys, std::int64_t expires,
                     const ObjectBroker::LinkSink& each) const;

  private:
    // What every link signed in one second shares.
    struct Moment {
        std::int64_t second = 0;
        std::string requestTime;      // 20130524T000000Z
        std::string credential;       // the access key id and the scope, encoded for a query
        std::string scope;            // 20130524/auto/s3/aws4_request
        ServiceHashing::HMACKey key;  // the signing key of the scope's day
    };
    std::shared_ptr<const Moment> moment() const;
    std::string sign(const Moment& now, std::string_view method, std::string_view key,
                     const R2Client::QueryItems& query, std::int64_t expires) const;

    std::string accessKeyId_;
    std::string secretAccessKey_;
    std::string origin_;      // scheme://authority, as the links begin
    std::string host_;        // the signed host header
    std::string bucketPath_;  // "/bucket/", encoded
    SigV4::Clock clock_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const Moment> last_;  // guarded by mutex_
};

// Over R2Client: Signature Version 4, path-style URLs.
class S3ObjectBroker final : public ObjectBroker {
  public:
    explicit S3ObjectBroker(R2Credentials credentials);

    std::string presign(const std::string& method, const std::string& key, const QueryItems& query,
                        std::int64_t expires) override;
    std::vector<std::string> presignAll(const std::string& method, const std::vector<std::string>& keys,
                                        std::int64_t expires) override;
    void presignEach(const std::string& method, const std::vector<std::string_view>& keys, std::int64_t expires,
                     const LinkSink& each) override;
    std::string createMultipartUpload(const std::string& key) override;
    void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts) override;
    void abortMultipartUpload(const std::string& key, const std::string& uploadId) override;
    void deleteObject(const std::string& key) override;
    std::optional<std::uint64_t> headObject(const std::string& key) override;

  private:
    R2Client client_;
    LinkSigner signer_;
};

// The store's keys from a KEY=VALUE file (R2_ACCOUNT_ID, R2_ACCESS_KEY_ID,
// R2_SECRET_ACCESS_KEY, R2_BUCKET, optional R2_ENDPOINT), the form the
// client imports. Throws std::invalid_argument naming what is missing; the
// message never holds the secret.
R2Credentials parseStoreKeys(std::string_view text);

}  // namespace tarnu
