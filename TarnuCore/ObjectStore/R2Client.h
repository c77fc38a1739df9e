#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/ObjectStore/SigV4.h"

namespace tarnu {

// An explicit S3-compatible endpoint (a user's own store, or a test server).
struct R2Endpoint {
    std::string scheme = "https";  // "https" or "http"
    std::string host;              // a DNS name, IPv4 address or bracketed IPv6 literal
    int port = 0;                  // 0: the scheme's default
    bool operator==(const R2Endpoint&) const = default;
};

// The object-store credentials, stored as JSON with the keys "accountId",
// "accessKeyId", "secretAccessKey", "bucket" (and "endpoint" only when an
// explicit endpoint is set). The secret is never logged.
struct R2Credentials {
    std::string accountId;
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string bucket;
    // When set, requests go here instead of the account's endpoint host.
    std::optional<R2Endpoint> explicitEndpoint;

    static constexpr std::string_view region = "auto";
    static constexpr std::string_view service = "s3";
    // The provider's account-host suffix that follows the account identifier.
    static constexpr std::string_view accountHostSuffix = ".r2.cloudflarestorage.com";

    // "https://<accountId><suffix>", or the explicit endpoint; no path.
    // Throws std::invalid_argument when no valid host can be formed.
    std::string endpoint() const;
    // The first 16 lower-case hexadecimal digits of the SHA-256 of
    // `accessKeyId`: tells credentials apart without keeping the key itself.
    std::string keyFingerprint() const;

    bool operator==(const R2Credentials&) const = default;
};

void to_json(nlohmann::json& json, const R2Credentials& credentials);
void from_json(const nlohmann::json& json, R2Credentials& credentials);

// How a store wants the entity tag of "If-Match": as S3 sends it in "ETag"
// (with its double quotes), or bare. S3 and most stores compare quoted tags;
// some gateways compare the header with their stored tag, which has no quotes.
enum class EntityTagForm { quoted, unquoted };

// "quoted" or "unquoted", and back (nothing for another text).
std::string_view entityTagFormName(EntityTagForm form);
std::optional<EntityTagForm> entityTagFormNamed(std::string_view name);
// `tag` (as received, or as a caller gives it) in the given form.
std::string entityTagIn(EntityTagForm form, std::string_view tag);
// The same tag, whatever the quotes.
bool sameEntityTag(std::string_view a, std::string_view b);

// The store reached directly with the credentials, every request signed with
// Signature Version 4 (region "auto", service "s3"), path-style URLs.
// Safe to share between threads; copies share what the client learned of the
// store. Never retries, but for one case: a conditional write refused (412)
// although the object's current tag is the one sent means the store compares
// tags in the other form, so the write is sent once more in that form, and
// the form is kept for every later write (and told to `onTagFormLearned`).
// Callers decide on other failures with R2Error::isRetryable. Transport
// failures throw HTTPError unchanged.
class R2Client final : public ObjectStore {
  public:
    // Without a session it makes its own: at most 8 connections per host.
    // Throws std::invalid_argument when the credentials give no valid endpoint.
    explicit R2Client(
        R2Credentials credentials, std::optional<HTTPSession> session = std::nullopt,
        SigV4::Clock clock = [] { return std::chrono::system_clock::now(); });

    const R2Credentials& credentials() const { return credentials_; }

    // The form "If-Match" tags are sent in (quoted until learned otherwise).
    EntityTagForm entityTagForm() const;
    void setEntityTagForm(EntityTagForm form);
    // Called (on the writing thread) each time a write finds the store takes
    // the other form; replaces an earlier listener.
    void onTagFormLearned(std::function<void(EntityTagForm)> listener);

    std::string createMultipartUpload(const std::string& key);
    // No request: the object's URL presigned for GET, lifetime 1 to 604800 s.
    std::string presignedGET(const std::string& key, std::int64_t expires) const;

    void putObject(const std::string& key, ByteView data) override;
    std::string createMultipartUpload(const std::string& key, std::uint64_t size, int parts) override;
    // Signed without a payload hash where the bytes travel over TLS or stay
    // on this computer; elsewhere (plain http to another host) with one.
    std::string uploadPart(const std::string& key, const std::string& uploadId, int partNumber, ByteView data) override;
    void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts) override;
    void abortMultipartUpload(const std::string& key, const std::string& uploadId) override;
    void deleteObject(const std::string& key) override;
    std::optional<std::uint64_t> headObject(const std::string& key) override;
    std::string downloadURL(const std::string& key, std::int64_t expires) override;
    bool putObject(const std::string& key, ByteView data, const std::optional<WriteCondition>& condition) override;
    StoredObject getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) override;

    // (name, optional value) in the caller's order.
    using QueryItems = std::vector<std::pair<std::string, std::optional<std::string>>>;
    std::string objectURL(const std::string& key, const QueryItems& query = {}) const;

    // The completion body: parts sorted by number, entity tags escaped.
    static Bytes completionBody(std::vector<CompletedPart> parts);

    // A plain PUT of at least this many bytes is a bulk transfer.
    static constexpr std::size_t bulkPutBytes = 1 << 20;

  private:
    // `signPayload` false: "UNSIGNED-PAYLOAD" in place of the body's hash.
    // `bulk`: sent on the HTTP engine's transfer loops.
    HTTPResponse send(const std::string& method, const std::string& key, const QueryItems& query, HTTPHeaders headers,
                      ByteView body, bool signPayload = true, bool bulk = false) const;

    // The object's "ETag" as a HEAD answers it; nothing when there is none.
    std::optional<std::string> currentTag(const std::string& key) const;
    void sendConditionalPut(const std::string& key, ByteView data, HTTPHeaders headers) const;

    struct TagForm {
        std::atomic<EntityTagForm> form{EntityTagForm::quoted};
        std::mutex mutex;
        std::function<void(EntityTagForm)> learned;  // guarded by mutex
    };

    R2Credentials credentials_;
    std::shared_ptr<TagForm> tagForm_ = std::make_shared<TagForm>();
    std::string endpoint_;
    HTTPSession session_;
    SigV4 signer_;
    bool privateTransport_ = false;  // https, or http to a loopback host
};

}  // namespace tarnu
