/*
 * Builds the exact byte strings that tie a key to its place and version, and feeds them to key
 * wrapping, key derivation, signing and HMAC. Wrap and unwrap share one info builder, and sign and
 * verify share one message builder, so both sides agree byte for byte; a change to a label, a
 * field or the field order makes existing wraps and grants fail. Grant messages carry a labelled
 * hash of the key instead of the key itself. Apart from the running text in a builder object, no
 * state is kept between calls.
 */
#include "TarnuCrypto/DriveKey.h"

#include <string>

#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"

namespace tarnu {

namespace {

// The texts below are plain concatenations: the label (ending in a bar where
// fields follow), then fields separated by bars; UUIDs in lower case,
// versions in decimal.
class Text {
  public:
    // The label goes in without setting started_, so the first field follows it directly. A label
    // L with the fields "ab" and 7 gives L, then ab|7.
    explicit Text(std::string_view label) { append(bytes_, label); }
    Text& field(std::string_view text) {
        separate();
        append(bytes_, text);
        return *this;
    }
    // UUIDs have one fixed letter case here because the texts are compared as bytes through hashes
    // and MACs; another case would be a different text.
    Text& field(const UUID& id) { return field(id.lowercased()); }
    Text& field(std::int64_t number) { return field(std::to_string(number)); }
    // Raw bytes may themselves contain a bar. The grant messages pass only a 32-byte hash this way
    // and put it last, so its extent is still clear.
    Text& field(ByteView raw) {
        separate();
        append(bytes_, raw);
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

  private:
    // The label's own bar separates it from the first field.
    void separate() {
        if (started_) bytes_.push_back('|');
        started_ = true;
    }
    Bytes bytes_;
    bool started_ = false;
};

// The label keeps hashes of the same key for different purposes apart. The input buffer holds a
// plain copy of the key, so it is wiped once the digest is taken.
SHA256Digest hashKey(std::string_view label, const SymmetricKey& key) {
    Bytes input;
    append(input, label);
    append(input, key.bytes());
    SHA256Digest digest = sha256(input);
    wipe(input);
    return digest;
}

Bytes driveWrapInfo(std::string_view workspaceId, const UUID& accessId, std::int64_t keyVersion) {
    // bytes() refers into the temporary Text, which lives until the end of this statement;
    // returning by value copies the bytes before it goes.
    return Text(labels::driveKey).field(workspaceId).field(accessId).field(keyVersion).bytes();
}

Bytes folderWrapInfo(const UUID& scopeId, std::int64_t keyVersion) {
    return Text(labels::folderKey).field(scopeId).field(keyVersion).bytes();
}

Bytes driveGrantMessage(const SymmetricKey& key, std::string_view workspaceId, const UUID& accessId,
                        std::int64_t keyVersion, std::string_view by) {
    // The ByteView conversion picks the raw overload of field(), and the digest temporary it views
    // lives until the whole chain has run.
    return Text(labels::driveKeyGrant)
        .field(workspaceId)
        .field(accessId)
        .field(keyVersion)
        .field(by)
        .field(ByteView(DriveKeyGrant::keyHash(key)))
        .bytes();
}

Bytes teamGrantMessage(const SymmetricKey& key, std::string_view workspaceId, std::int64_t keyVersion,
                       std::string_view by) {
    // Differs from the drive message in its label and in having no access identifier, so a
    // signature over one is not valid for the other.
    return Text(labels::teamKeyGrant)
        .field(workspaceId)
        .field(keyVersion)
        .field(by)
        .field(ByteView(TeamKeyGrant::keyHash(key)))
        .bytes();
}

Bytes folderGrantMessage(const SymmetricKey& key, const UUID& scopeId, std::int64_t keyVersion) {
    return Text(labels::folderKeyGrant)
        .field(scopeId)
        .field(keyVersion)
        .field(ByteView(FolderKeyGrant::keyHash(key)))
        .bytes();
}

}  // namespace

namespace DriveKey {

SymmetricKey generate() { return SymmetricKey::generate(); }

SymmetricKey derive(const SymmetricKey& from, const UUID& driveId, std::int64_t keyVersion) {
    // Deterministic, with an empty salt: whoever holds the source key gets the same drive key
    // again from the same identifier and version. A new version gives an unrelated key.
    return hkdfSHA256Key(from.bytes(), {}, Text(labels::driveKey).field(driveId).field(keyVersion).bytes());
}

Bytes wrap(const SymmetricKey& key, std::string_view workspaceId, const UUID& accessId, std::int64_t keyVersion,
           ByteView to) {
    return WorkspaceKey::wrapKey(key, driveWrapInfo(workspaceId, accessId, keyVersion), to);
}

SymmetricKey unwrap(ByteView wrapped, std::string_view workspaceId, const UUID& accessId, std::int64_t keyVersion,
                    const IdentityKey& with) {
    return WorkspaceKey::unwrapKey(wrapped, driveWrapInfo(workspaceId, accessId, keyVersion), with);
}

}  // namespace DriveKey

namespace DriveKeyGrant {

SHA256Digest keyHash(const SymmetricKey& key) { return hashKey(labels::driveKeyHash, key); }

Bytes sign(const SymmetricKey& key, std::string_view workspaceId, const UUID& accessId, std::int64_t keyVersion,
           std::string_view by, const IdentityKey& signer) {
    return signer.signingKey.sign(driveGrantMessage(key, workspaceId, accessId, keyVersion, by));
}

bool verify(ByteView signature, const SymmetricKey& key, std::string_view workspaceId, const UUID& accessId,
            std::int64_t keyVersion, std::string_view by, ByteView signingKey) noexcept {
    // Building the message hashes and allocates, and either can throw. The function is noexcept,
    // so without this catch an exception would end the process; here it counts as a failed check.
    try {
        return ed25519Verify(signingKey, signature, driveGrantMessage(key, workspaceId, accessId, keyVersion, by));
    } catch (...) {
        return false;
    }
}

}  // namespace DriveKeyGrant

namespace TeamKeyGrant {

SHA256Digest keyHash(const SymmetricKey& key) { return hashKey(labels::teamKeyHash, key); }

Bytes sign(const SymmetricKey& key, std::string_view workspaceId, std::int64_t keyVersion, std::string_view by,
           const IdentityKey& signer) {
    return signer.signingKey.sign(teamGrantMessage(key, workspaceId, keyVersion, by));
}

bool verify(ByteView signature, const SymmetricKey& key, std::string_view workspaceId, std::int64_t keyVersion,
            std::string_view by, ByteView signingKey) noexcept {
    try {
        return ed25519Verify(signingKey, signature, teamGrantMessage(key, workspaceId, keyVersion, by));
    } catch (...) {
        return false;
    }
}

}  // namespace TeamKeyGrant

namespace FolderKey {

SymmetricKey generate() { return SymmetricKey::generate(); }

Bytes wrap(const SymmetricKey& key, const UUID& scopeId, std::int64_t keyVersion, ByteView to) {
    // The info text names no workspace, unlike a drive's: a folder key is bound to its scope and
    // version alone.
    return WorkspaceKey::wrapKey(key, folderWrapInfo(scopeId, keyVersion), to);
}

SymmetricKey unwrap(ByteView wrapped, const UUID& scopeId, std::int64_t keyVersion, const IdentityKey& with) {
    return WorkspaceKey::unwrapKey(wrapped, folderWrapInfo(scopeId, keyVersion), with);
}

}  // namespace FolderKey

namespace FolderKeyGrant {

SHA256Digest keyHash(const SymmetricKey& key) { return hashKey(labels::folderKeyHash, key); }

// An HMAC is symmetric, so whoever can verify this code with pairKey could also have made it,
// unlike the Ed25519 grants above.
SHA256Digest sign(const SymmetricKey& key, const UUID& scopeId, std::int64_t keyVersion, const SymmetricKey& pairKey) {
    return hmacSHA256(pairKey.bytes(), folderGrantMessage(key, scopeId, keyVersion));
}

bool verify(ByteView code, const SymmetricKey& key, const UUID& scopeId, std::int64_t keyVersion,
            const SymmetricKey& pairKey) noexcept {
    try {
        // Recomputes the expected code and compares the two, so verification follows any change
        // made to sign().
        return constantTimeEqual(code, sign(key, scopeId, keyVersion, pairKey));
    } catch (...) {
        return false;
    }
}

}  // namespace FolderKeyGrant

}  // namespace tarnu
