#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TarnuCore/Catalog/CatalogTime.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

class Vault;

// Failures of reading or writing a catalogue. what() is the sentence people
// see; detail() says where in the document the fault is, for logs.
class CatalogError : public std::runtime_error {
  public:
    enum class Case {
        // A value is missing, of the wrong type or out of range.
        dataCorrupted,
        // A keyScope text that is none of the four raw values.
        unknownKeyScope,
        // The writer refused a value (a time that is not finite, text that is not UTF-8).
        invalidValue,
        // The catalogue stored in a drive's place is not that drive's own
        // (detail: the store key it was read from).
        otherDrive,
    };

    CatalogError(Case kind, std::string detail);
    static CatalogError unknownKeyScope(std::string_view text);

    Case kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

  private:
    Case kind_;
    std::string detail_;
};

// The key family that seals a content object. Declaration order is the
// order of allKeyScopes; ordering uses the ranks below instead.
enum class KeyScope { team, drive, restricted, folder };

inline constexpr std::array<KeyScope, 4> allKeyScopes{KeyScope::team, KeyScope::drive, KeyScope::restricted,
                                                      KeyScope::folder};

std::string_view rawValue(KeyScope scope);
// The case whose raw text equals the text exactly (case-sensitive).
std::optional<KeyScope> parseKeyScope(std::string_view raw);

// team < folder < drive < restricted. Every comparison operator is given so
// that none falls back to the declaration order of the enumeration.
int rank(KeyScope scope);
inline bool operator<(KeyScope a, KeyScope b) { return rank(a) < rank(b); }
inline bool operator>(KeyScope a, KeyScope b) { return b < a; }
inline bool operator<=(KeyScope a, KeyScope b) { return !(b < a); }
inline bool operator>=(KeyScope a, KeyScope b) { return !(a < b); }
inline std::strong_ordering operator<=>(KeyScope a, KeyScope b) { return rank(a) <=> rank(b); }

// Which key seals one content object.
struct ContentKey {
    KeyScope scope = KeyScope::team;
    std::int64_t version = 1;

    bool operator==(const ContentKey&) const = default;
    // Scope first, then version.
    bool operator<(const ContentKey& other) const {
        if (scope != other.scope) return scope < other.scope;
        return version < other.version;
    }
};

// One kept earlier version of a file.
struct SyncVersion {
    UUID contentId;
    std::uint64_t size = 0;
    std::int64_t chunkSize = 0;
    CatalogTime saved{};
    CatalogTime replaced{};
    std::string device;
    std::string deviceName;
    std::int64_t keyVersion = 1;
    KeyScope keyScope = KeyScope::team;
    std::optional<std::string> by;

    ContentKey contentKey() const { return {keyScope, keyVersion}; }
    void setContentKey(ContentKey key) {
        keyScope = key.scope;
        keyVersion = key.version;
    }

    bool operator==(const SyncVersion&) const = default;
};

// A content that a re-chunked copy of the same file replaced.
struct SyncRechunk {
    UUID contentId;
    CatalogTime replaced{};
    // True while the old content must still be held in the store.
    bool keep = false;

    bool operator==(const SyncRechunk&) const = default;
};

// One file or folder of a catalogue.
struct SyncItem {
    UUID id;
    std::optional<UUID> parentId;
    std::string name;
    bool folder = false;
    std::optional<UUID> contentId;
    std::uint64_t size = 0;
    std::int64_t chunkSize = 0;
    bool deleted = false;
    CatalogTime modified{};
    std::string device;
    std::string deviceName;
    std::vector<SyncVersion> history;
    std::int64_t keyVersion = 1;
    KeyScope keyScope = KeyScope::team;
    std::optional<std::string> by;
    std::optional<Bytes> fileKey;
    std::vector<SyncRechunk> rechunked;

    ContentKey contentKey() const { return {keyScope, keyVersion}; }
    void setContentKey(ContentKey key) {
        keyScope = key.scope;
        keyVersion = key.version;
    }

    // The current content and every kept version with the key that seals
    // it, in that order; re-chunked contents are not listed; repeats stay.
    std::vector<std::pair<UUID, ContentKey>> contentKeys() const;
    // The contents this item still needs in the store: current content, kept
    // versions, then re-chunked contents still marked keep; repeats stay.
    std::vector<UUID> references() const;
    // True when this file is a re-chunked copy that replaced the other's
    // content (same size, different content, recorded in rechunked).
    bool isRechunk(const SyncItem& other) const;
    // A deleted file whose content was released.
    bool isPurged() const { return deleted && !folder && !contentId; }
    // Converted from the legacy catalogue form, which carries no device.
    bool isLegacy() const { return device.empty(); }
    // The read engine's object id of the current content: its lower-case
    // text, with ".r" for restricted drives; nothing without content.
    std::optional<std::string> cacheKey() const;

    bool operator==(const SyncItem&) const = default;
};

using SyncItems = std::map<UUID, SyncItem>;

// The keys of a stored catalogue document that this version does not know,
// at document level and on items, read together with the catalogue so that
// the next seal writes them back without reading the document again. Empty
// when the document held none. Copies share the same fields.
class UnknownFields {
  public:
    // What the keys hold; only the catalogue's reader and writer look inside.
    struct Fields;

    UnknownFields() = default;
    explicit UnknownFields(std::shared_ptr<const Fields> fields) : fields_(std::move(fields)) {}

    bool empty() const { return !fields_; }
    const Fields* fields() const { return fields_.get(); }

  private:
    std::shared_ptr<const Fields> fields_;
};

struct ReadCatalogue;

// A drive's catalogue: every item, live or deleted, keyed by its id.
struct SyncManifest {
    SyncItems items;
    // When expired deleted items and kept versions were last removed.
    std::optional<CatalogTime> pruned;

    // Every content id the items reference, item after item in map order.
    static std::vector<UUID> references(const SyncItems& items);

    // The drive path of an item ("a/b/c"); "" for an id not in the catalogue.
    std::string path(const UUID& id) const;
    // The drive paths of the live items, each built from its parent's (so a
    // deep tree costs its output, not its depth squared); an item whose path
    // would be longer than maxPathBytes is left out, as are the items below it.
    std::unordered_map<UUID, std::string> livePaths() const;
    // The tops of the deletions the person can restore, newest first (equal
    // times: larger id text first).
    std::vector<SyncItem> recentlyDeleted() const;
    // The items deleted together with the given deleted item, itself
    // included; empty when it is unknown or live. In no particular order.
    std::vector<SyncItem> deletedGroup(const UUID& id) const;
    // Bytes of deleted files and kept versions that are no item's current content.
    std::uint64_t keptBytes() const;

    // The plaintext document of the stored catalogue object. Throws
    // CatalogError (invalidValue) when a time is not finite or a text is
    // not UTF-8.
    Bytes encode() const;
    // Like encode(), keeping the keys of the previously stored plaintext
    // that this writer does not know, at document level and on items with
    // the same id. An unreadable previous copy counts as none.
    Bytes encodeKeepingUnknownFieldsOf(std::optional<ByteView> previous) const;
    // Reads a plaintext document, current or legacy form. Throws CatalogError.
    static SyncManifest decode(ByteView document);
    // decode(), and in the same pass the keys of the document that
    // encodeKeepingUnknownFieldsOf(document) would keep. Throws CatalogError.
    static ReadCatalogue decodeKeepingUnknownFields(ByteView document);

    // The object to store: encode() (or the keep-unknown form) sealed with
    // the vault under the catalogue label.
    Bytes seal(const Vault& vault) const;
    Bytes sealKeepingUnknownFieldsOf(const Vault& vault, std::optional<ByteView> previous) const;
    // The same bytes as sealKeepingUnknownFieldsOf(vault, document) for the
    // document `unknown` was read from.
    Bytes sealKeepingUnknownFields(const Vault& vault, const UnknownFields& unknown) const;
    // Opens a stored object and reads it. Throws TarnuCryptoError
    // (authenticationFailed) when the bytes do not open with this vault, and
    // CatalogError when the opened document does not read.
    static SyncManifest open(ByteView sealed, const Vault& vault);

    bool operator==(const SyncManifest&) const = default;
};

// A stored document as read: its catalogue and the keys it holds that this
// version does not know.
struct ReadCatalogue {
    SyncManifest manifest;
    UnknownFields unknown;
};

// The device that makes changes, as it stamps the items it changes.
struct SyncDevice {
    std::string id;
    std::string name;
    std::optional<std::string> user;

    bool operator==(const SyncDevice&) const = default;
};

// One change a merge hands to the side that keeps the local view.
struct CatalogChange {
    enum class Kind { add, update, remove };

    Kind kind = Kind::add;
    SyncItem item;
    // The item as the local side last knew it, when known.
    std::optional<SyncItem> expected;

    bool operator==(const CatalogChange&) const = default;
};

std::string_view rawValue(CatalogChange::Kind kind);
std::optional<CatalogChange::Kind> parseChangeKind(std::string_view raw);

// What the person asked for since the last merge, for one drive.
struct SyncRequests {
    std::set<UUID> undelete;
    // Item id to the content id of the kept version to make current again.
    std::map<UUID, UUID> restore;
    std::set<UUID> purge;

    bool isEmpty() const { return undelete.empty() && restore.empty() && purge.empty(); }
    bool operator==(const SyncRequests&) const = default;
};

// Sorts ids in text order (the order of their upper-case text, which is the
// order of their bytes); stable.
void sortInTextOrder(std::vector<UUID>& ids);

}  // namespace tarnu

template <>
struct std::hash<tarnu::ContentKey> {
    std::size_t operator()(const tarnu::ContentKey& key) const noexcept {
        return std::hash<std::int64_t>()(key.version) * 31 + static_cast<std::size_t>(key.scope);
    }
};

template <>
struct std::hash<tarnu::SyncRechunk> {
    std::size_t operator()(const tarnu::SyncRechunk& record) const noexcept {
        auto h = std::hash<tarnu::UUID>()(record.contentId);
        h = h * 31 + std::hash<double>()(tarnu::secondsSince2001(record.replaced));
        return h * 2 + (record.keep ? 1 : 0);
    }
};
