#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/ObjectStore/ObjectStore.h"

namespace tarnu {

// An object store held wholly in memory, for the demo teams: one per demo
// team, living as long as the team. It keeps the client-visible rules of the
// real stores, so that drive lists, catalogues and content behave in it as
// they would there:
// - every write (plain, conditional, completed upload) gives the object a
//   fresh entity tag, also when the bytes are unchanged; a tag is never
//   derived from the content, so a writer can never mistake a rewrite for
//   its own object;
// - a lost condition throws WriteConflict and leaves bytes and tag alone;
// - conditional reads answer found (always with the tag), missing or
//   unchanged;
// - a completion joins the listed parts by part number, in whatever order
//   they are listed; one naming a part that was never uploaded, an unknown
//   upload or no part at all is refused as an S3-compatible store refuses
//   it (R2Error::http: 400 InvalidPart, 404 NoSuchUpload, 400 MalformedXML),
//   nothing is stored and the upload stays open, so an uploader's fault is
//   never stored as a shorter object.
// Missing objects are values, never errors. Nothing is persisted.
//
// Every operation finishes at once under one mutex, so operations apply one
// after another: of two writes made with the same `ifMatch` tag, exactly one
// wins. Safe from any thread.
class MemoryObjectStore final : public ObjectStore {
  public:
    MemoryObjectStore() = default;

    void putObject(const std::string& key, ByteView data) override;
    // A fresh upload identifier; the key and the hints are not used.
    std::string createMultipartUpload(const std::string& key, std::uint64_t size, int parts) override;
    // Replaces an earlier part of that number. An identifier that is not
    // open (never made, completed or aborted) starts a new upload on the
    // spot. Answers "\"part-<number>\"".
    std::string uploadPart(const std::string& key, const std::string& uploadId, int partNumber, ByteView data) override;
    // The entity tags paired with the part numbers are not compared.
    void completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                 const std::vector<CompletedPart>& parts) override;
    // An unknown identifier is ignored.
    void abortMultipartUpload(const std::string& key, const std::string& uploadId) override;
    // Deleting a key that is not stored is not an error.
    void deleteObject(const std::string& key) override;
    std::optional<std::uint64_t> headObject(const std::string& key) override;
    // "memory:///" followed by the key, percent-encoded where the key holds
    // anything outside the unreserved characters and "/" (object keys of
    // the system hold none, so theirs come back unchanged). The same for
    // any expiry; nothing can fetch it over a network, so it must never be
    // handed to anything that would try.
    std::string downloadURL(const std::string& key, std::int64_t expires) override;
    bool putObject(const std::string& key, ByteView data, const std::optional<WriteCondition>& condition) override;
    StoredObject getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) override;

    // For inspecting a demo store: every stored key once, in ascending byte
    // order; and the bytes under a key.
    std::vector<std::string> keys() const;
    std::optional<Bytes> data(const std::string& key) const;

  private:
    struct Object {
        Bytes data;
        std::string etag;
    };

    // Stores under the key with a fresh tag. Needs mutex_ held.
    void storeLocked(const std::string& key, Bytes data);

    mutable std::mutex mutex_;
    std::map<std::string, Object> objects_;                // guarded by mutex_
    std::map<std::string, std::map<int, Bytes>> uploads_;  // guarded by mutex_
};

}  // namespace tarnu
