#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "TarnuCore/ObjectStore/ForwardingObjectStore.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/SharedDefaults.h"

// Catalogues and drive lists are shared by every computer of a person and are
// only safe under conditional writes: a store that answers 200 to a PUT whose
// condition failed silently drops another computer's change. Some
// S3-compatible servers ignore "If-None-Match" and "If-Match", so a store
// reached with one's own credentials is tried once before such records are
// written to it, and the answer is kept per endpoint and bucket.
namespace tarnu {

// What a store does with the conditions of a write.
struct ConditionalWriteSupport {
    bool ifNoneMatch = false;  // refuses "If-None-Match: *" over an object that exists
    bool ifMatch = false;      // refuses an "If-Match" with a stale entity tag
    // Takes an "If-Match" with the current entity tag, in `tagForm`; false
    // when it refuses the current tag in either form.
    bool ifMatchCurrent = true;
    EntityTagForm tagForm = EntityTagForm::quoted;

    bool honoured() const { return ifNoneMatch && ifMatch && ifMatchCurrent; }
    // The feature the store lacks, for a person to read ("conditional writes
    // (If-None-Match: *)" and the like); empty when all is honoured.
    std::string lackingFeature() const;
    // The one text the upload engine shows while this store is refused for
    // shared records; empty when all is honoured.
    std::string message() const;

    bool operator==(const ConditionalWriteSupport&) const = default;
};

// Thrown, before any request, by a conditional write to a store known to
// ignore the conditions. `what()` is `support.message()`.
class UnsafeStoreError : public std::runtime_error {
  public:
    explicit UnsafeStoreError(ConditionalWriteSupport support);
    const ConditionalWriteSupport& support() const { return support_; }

  private:
    ConditionalWriteSupport support_;
};

// Tries the store's conditions on an object of its own under `probeKey`
// (which must not exist; a random key is best): writes it twice, then asks for
// a write with "If-None-Match: *", which must be refused (412, or 409), one
// with the current entity tag in "If-Match", which must be taken (an
// R2Client tries both forms of the tag and keeps the one that works), and
// one with an older tag, which must be refused. The object is deleted
// afterwards, also on failure. Throws the store's errors unchanged when the
// trial cannot be completed (network, refused keys): then nothing is known.
ConditionalWriteSupport probeConditionalWrites(ObjectStore& store, const std::string& probeKey);

// Wraps a store that ignores write conditions: reads and unconditional writes
// (file contents, parts) go to `base` unchanged; every conditional write, and
// so every `update`, throws UnsafeStoreError without a request. Immutable; as
// thread-safe as `base`.
class ConditionalWriteGuard final : public ForwardingObjectStore {
  public:
    ConditionalWriteGuard(std::shared_ptr<ObjectStore> base, ConditionalWriteSupport support);

    const ConditionalWriteSupport& support() const { return support_; }

    using ForwardingObjectStore::putObject;
    bool putObject(const std::string& key, ByteView data, const std::optional<WriteCondition>& condition) override;

  private:
    ConditionalWriteSupport support_;
};

// The answers of earlier trials, kept in the shared defaults under
// "conditionalWriteChecks": one entry per endpoint and bucket, with the
// fingerprint of the access key it was made with and the form of tag the
// store takes ("ifMatchForm"), so new credentials for the
// same bucket are tried again. Safe from any thread; two threads that try the
// same store at once both probe, harmlessly.
class ConditionalWriteChecks {
  public:
    static constexpr std::string_view defaultsKey = "conditionalWriteChecks";

    explicit ConditionalWriteChecks(SharedDefaults defaults);

    // The kept answer for these credentials; nothing when the store was never
    // tried with them.
    std::optional<ConditionalWriteSupport> remembered(const R2Credentials& credentials) const;

    // The kept answer, or a trial on `client` now (blocking, about eight
    // requests) whose answer is kept. Throws what the trial throws; then
    // nothing is kept and a later call tries again.
    ConditionalWriteSupport check(R2Client& client);

    // Sends `client`'s tags in the form the answer gives, and keeps the form
    // a later write learns in this store's entry.
    void adopt(R2Client& client, const ConditionalWriteSupport& support) const;

    // The store to use for everything once `check` has an answer: `client`
    // itself when it honours conditions, else a ConditionalWriteGuard over it.
    std::shared_ptr<ObjectStore> guarded(const std::shared_ptr<R2Client>& client);

  private:
    static std::string entryName(const R2Credentials& credentials);
    // Writes one entry, read again just before so other stores' entries stay.
    void keep(const R2Credentials& credentials, const ConditionalWriteSupport& support);

    SharedDefaults defaults_;
};

}  // namespace tarnu
