#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/ObjectStore/R2Error.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

// The answer of a conditional read.
struct StoredObject {
    enum class Kind { found, missing, unchanged };
    Kind kind = Kind::missing;
    Bytes data;                       // only for `found`
    std::optional<std::string> etag;  // only for `found`: the "ETag" header exactly as received

    static StoredObject found(Bytes data, std::optional<std::string> etag) {
        return {Kind::found, std::move(data), std::move(etag)};
    }
    static StoredObject missing() { return {Kind::missing, {}, std::nullopt}; }
    static StoredObject unchanged() { return {Kind::unchanged, {}, std::nullopt}; }

    bool operator==(const StoredObject& other) const {
        if (kind != other.kind) return false;
        return kind != Kind::found || (data == other.data && etag == other.etag);
    }
};

// The condition of a conditional write; an empty optional means unconditional.
struct WriteCondition {
    enum class Kind { ifMatch, ifNoneExists };
    Kind kind = Kind::ifNoneExists;
    std::string etag;  // only for ifMatch, sent unchanged as "If-Match"

    static WriteCondition ifMatch(std::string etag) { return {Kind::ifMatch, std::move(etag)}; }
    static WriteCondition ifNoneExists() { return {Kind::ifNoneExists, {}}; }
    bool operator==(const WriteCondition&) const = default;
};

struct CompletedPart {
    int partNumber = 0;  // 1-based
    std::string etag;
    bool operator==(const CompletedPart&) const = default;
};

// Where every byte kept off this computer lives: opaque, already encrypted
// objects addressed by text keys. Keys are the callers' own ("/" separates
// their parts); implementations never interpret them.
//
// Every operation blocks the calling worker thread and throws on failure:
// R2Error for unexpected answers, WriteConflict for a lost condition,
// HTTPError for transport failures, or whatever the implementation documents.
// Implementations are safe to call from many threads at once.
class ObjectStore {
  public:
    virtual ~ObjectStore() = default;

    virtual void putObject(const std::string& key, ByteView data) = 0;
    // `size` and `parts` are hints an implementation may ignore.
    virtual std::string createMultipartUpload(const std::string& key, std::uint64_t size, int parts) = 0;
    // Returns the part's entity tag.
    virtual std::string uploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                   ByteView data) = 0;
    // Parts may be given in any order.
    virtual void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                         const std::vector<CompletedPart>& parts) = 0;
    virtual void abortMultipartUpload(const std::string& key, const std::string& uploadId) = 0;
    virtual void deleteObject(const std::string& key) = 0;
    // The object's size, or nothing when there is no such object (never an error for that).
    virtual std::optional<std::uint64_t> headObject(const std::string& key) = 0;
    // A link from which a plain GET fetches the object. The lifetime is a
    // request, not a promise. The link is a bearer secret: never log it.
    virtual std::string downloadURL(const std::string& key, std::int64_t expires) = 0;
    // A store that refuses the condition (412, or 409) throws WriteConflict.
    // true: the store applied the write under the condition; false: the data
    // was accepted but the implementation does not vouch for the condition,
    // so a caller that must be sure reads back and compares.
    virtual bool putObject(const std::string& key, ByteView data, const std::optional<WriteCondition>& condition) = 0;
    // Default: a conditional read over `downloadURL(key, 300)`.
    virtual StoredObject getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch);

    // Given the current bytes (nothing when there is no object), answers the
    // new bytes, or nothing to leave the object as it is. May run several
    // times, so it must depend only on the bytes it is given.
    using UpdateBody = std::function<std::optional<Bytes>(const std::optional<Bytes>& current)>;
    // Sleeps for the back-off and answers false when stopped first.
    using Sleeper = std::function<bool(std::chrono::milliseconds, std::stop_token)>;

    // Read-modify-write guarded by the store's conditional requests, for
    // shared records that must not lose a concurrent change. Runs wholly on
    // the calling thread, the body included. Returns the entity tag of the
    // object as stored at the end (nothing when the store gave none or there
    // is no object). Throws WriteConflict when every attempt lost,
    // CancellationError when stopped during a back-off, std::invalid_argument
    // for attempts < 1, and any other failure of a read, the body or a write
    // unchanged. `sleep` replaces the monotonic back-off wait (tests).
    std::optional<std::string> update(const std::string& key, int attempts, const UpdateBody& body,
                                      std::stop_token stop = {}, const Sleeper& sleep = {});
};

// The most bytes a whole object read into memory may have (catalogues, drive
// lists, team records): far above any real catalogue, far below what would
// hurt the process.
inline constexpr std::uint64_t maxWholeObjectBytes = std::uint64_t{256} << 20;

// The conditional read over a link that every store's getObject performs once
// it has its link: GET on the process's shared session, 60-second time-out,
// ended by the thread's StopScope (CancellationError), "If-None-Match" when a
// tag is given; 200 found, 304 unchanged, 404 missing, anything else
// R2Error::http(status, <Code>, "GET " + key); over `limit` bytes: malformedResponse.
StoredObject conditionalRead(const std::string& link, const std::string& key,
                             const std::optional<std::string>& ifNoneMatch, std::uint64_t limit = maxWholeObjectBytes);

// The text of the first <name>...</name> in an XML body, entities decoded
// once; plain text matching, no XML parsing.
std::optional<std::string> xmlElementValue(std::string_view name, ByteView body);

}  // namespace tarnu
