#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"

namespace tarnu {

class TarnuAPI;

// The object store of a computer that holds no store credentials: every
// service request goes through the signed-in service client, and every byte
// moves through a short-lived link the service hands out. Nothing is signed
// here. Part links are kept per upload (in memory only) and fetched 100 at a
// time; a link that answers 403 is fetched again once.
//
// Thread-safe. `mutex_` guards the part links and is never held across a
// request. Errors: the service client's ServiceError (refusals, unreachable,
// signed out, undecodable replies; "no upload link for <key>" and "no link
// for part <n>" as `unreachable`), UploadError for a link that refused an
// upload, WriteConflict for a conditional put refused with 409 or 412, and
// HTTPError for transport failures. Links are never logged.
class ServiceObjectStore final : public ObjectStore {
  public:
    // An upload to a link answered with anything but 200.
    class UploadError : public std::runtime_error {
      public:
        enum class Case { refused };
        // The status the link answered with; 0 when the answer was not HTTP.
        explicit UploadError(int status);
        Case errorCase() const { return Case::refused; }
        int status() const { return status_; }

      private:
        int status_;
    };

    // Part numbers a multipart upload may have.
    static constexpr int firstPart = 1;
    static constexpr int lastPart = 10000;
    static constexpr int partLinkBatch = 100;

    // Without a session it makes its own for uploads: at most 8 connections
    // per host, apart from the service client's session.
    explicit ServiceObjectStore(std::shared_ptr<TarnuAPI> service, std::optional<HTTPSession> session = std::nullopt);

    void putObject(const std::string& key, ByteView data) override;
    std::string createMultipartUpload(const std::string& key, std::uint64_t size, int parts) override;
    std::string uploadPart(const std::string& key, const std::string& uploadId, int partNumber, ByteView data) override;
    void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts) override;
    void abortMultipartUpload(const std::string& key, const std::string& uploadId) override;
    void deleteObject(const std::string& key) override;
    std::optional<std::uint64_t> headObject(const std::string& key) override;
    // The service client's (cached) link; the lifetime asked for is not the
    // store's to choose.
    std::string downloadURL(const std::string& key, std::int64_t expires) override;
    // Always false after a write: the link may not have enforced the
    // condition, so a caller that must be sure reads back. 409 and 412 from
    // the link are WriteConflict.
    bool putObject(const std::string& key, ByteView data, const std::optional<WriteCondition>& condition) override;
    StoredObject getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) override;

  private:
    using PartLinks = std::map<int, std::string>;

    // The link and headers of a single put.
    std::pair<std::string, HTTPHeaders> uploadLink(const std::string& key, std::size_t size);
    std::string partLink(const std::string& key, const std::string& uploadId, int partNumber, bool refresh);
    // One PUT of the body to the link; the "ETag" as received, or "".
    std::string put(ByteView data, const std::string& link, const HTTPHeaders& headers);
    void forget(const std::string& uploadId);

    const std::shared_ptr<TarnuAPI> service_;
    const HTTPSession session_;
    std::mutex mutex_;
    std::map<std::string, PartLinks> partLinks_;  // by upload identifier; guarded by mutex_
};

}  // namespace tarnu
