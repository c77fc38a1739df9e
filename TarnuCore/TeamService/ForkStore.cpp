/*
 * Keeps one user's split-history files in a private folder: a JSON record of banners, redo items
 * and switches, and for each team a copy of log entries and a sealed list of losing keys. Reads
 * answer a missing or unreadable file with an empty result. Changes to the record and the keys
 * tell those two cases apart and first rename a file they cannot read, then write the new one.
 * Writes share one atomic path and are best effort: a failure is not reported to the caller.
 */
#include "TarnuCore/TeamService/ForkStore.h"

#include <fmt/format.h>

#include <cerrno>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/AnchorJSON.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu {

namespace {

constexpr std::string_view recordName = "forks.json";
// Names moved aside are numbered; a store never holds anywhere near this many.
constexpr int maxAside = 10000;

using nlohmann::json;
using namespace AnchorJSON;

json headJSON(const AnchorHead& head) { return head; }

// The three objects are written even when empty, because decodeRecord requires each of them.
json encodeRecord(const ForkStore::Record& record) {
    json banners = json::object(), redo = json::object(), switched = json::object();
    for (const auto& [team, shown] : record.banners) banners[team] = {{"at", shown.at}, {"state", shown.state}};
    for (const auto& [team, items] : record.redo) redo[team] = items;
    for (const auto& [team, s] : record.switched)
        switched[team] = {{"from", headJSON(s.from)}, {"to", headJSON(s.to)}, {"forkSeq", s.forkSeq}, {"at", s.at}};
    return {{"banners", banners}, {"redo", redo}, {"switched", switched}};
}

// All or nothing: callers catch the exception around the whole record, so one bad value rejects
// all three maps. record() then answers with an empty one, and update() treats the file as
// unreadable.
ForkStore::Record decodeRecord(const json& value) {
    ForkStore::Record record;
    for (const auto& [team, shown] : object(required(value, "banners"), "banners").items())
        record.banners[team] = {integer(required(shown, "at"), "at"), string(required(shown, "state"), "state")};
    for (const auto& [team, items] : object(required(value, "redo"), "redo").items())
        record.redo[team] = items.get<std::vector<RedoItem>>();
    for (const auto& [team, s] : object(required(value, "switched"), "switched").items())
        record.switched[team] = {required(s, "from").get<AnchorHead>(), required(s, "to").get<AnchorHead>(),
                                 integer(required(s, "forkSeq"), "forkSeq"), integer(required(s, "at"), "at")};
    return record;
}

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

json parse(const Bytes& bytes) { return json::parse(bytes.begin(), bytes.end()); }

// Used both when saving and when loading, so a stored key can be checked against its hash and
// duplicates found without regard to version.
Bytes hashBytes(const SymmetricKey& key) {
    const auto digest = TeamKeyGrant::keyHash(key);
    return Bytes(digest.begin(), digest.end());
}

// One element as it stands in the file. The key's length and hash are not checked until
// losingKeys.
struct LosingKey {
    std::int64_t version = 0;
    Bytes key;
    Bytes hash;
};

}  // namespace

// The check runs on the finished name, prefix and suffix included. Callers treat an absent name as
// nothing to read or write.
std::optional<std::string> forkStoreFileName(std::string_view prefix, std::string_view id, std::string_view suffix) {
    auto name = std::string(prefix) + SharedKeychain::encodeAccount(id) + std::string(suffix);
    if (!isSafePathComponent(name)) return std::nullopt;
    return name;
}

// A missing folder counts as a missing file, while any other error is unreadable. Writers rely on
// that difference to decide whether something must be kept aside. `bytes` is set only when the
// result is Read::read.
ForkStore::Read ForkStore::readFile(std::string_view name, Bytes& bytes) const {
    std::error_code error;
    auto folder = openDirectory(directory_, error);
    if (!folder) return error == std::errc::no_such_file_or_directory ? Read::missing : Read::unreadable;
    auto data = readFileAt(folder.get(), name, error);
    if (!data) return error == std::errc::no_such_file_or_directory ? Read::missing : Read::unreadable;
    bytes = std::move(*data);
    return Read::read;
}

// Takes the first free number and never overwrites: with "forks.json.unreadable-1" present,
// "forks.json" becomes "forks.json.unreadable-2". On false the file still has its old name, and
// the caller must not write over it.
bool ForkStore::keepAside(std::string_view name) const {
    std::error_code error;
    auto folder = openDirectory(directory_, error);
    if (!folder) return false;
    for (int n = 1; n <= maxAside; ++n) {
        const auto aside = fmt::format("{}.unreadable-{}", name, n);
        error = renameAt(folder.get(), name, folder.get(), aside, false);
        if (!error) return true;
        if (error != std::errc::file_exists) return false;
    }
    return false;
}

ForkStore::Record ForkStore::record() const {
    Bytes bytes;
    if (readFile(recordName, bytes) != Read::read) return {};
    try {
        return decodeRecord(parse(bytes));
    } catch (const json::exception&) {
        return {};
    }
}

// The change is applied to an empty record when the file is missing or does not decode. If it
// alters nothing, the file is neither rewritten nor moved aside.
void ForkStore::update(const std::function<void(Record&)>& change) const {
    Bytes bytes;
    const auto read = readFile(recordName, bytes);
    Record before;
    bool unreadable = read == Read::unreadable;
    if (read == Read::read) try {
            before = decodeRecord(parse(bytes));
        } catch (const json::exception&) {
            unreadable = true;
        }
    Record after = before;
    change(after);
    if (after == before) return;
    std::string encoded;
    try {
        // dump throws on text that is not valid UTF-8. Encoding before keepAside means such a
        // failure leaves the existing file where it was.
        encoded = encodeRecord(after).dump();
    } catch (const json::exception&) {
        return;
    }
    if (unreadable && !keepAside(recordName)) return;
    write(toBytes(encoded), recordName);
}

// One malformed element rejects the whole log, since a history with a gap could not be replayed.
// Only the shape is checked here: the strings are neither decoded nor verified.
std::optional<std::vector<LogObject>> ForkStore::localLog(const std::string& team) const {
    auto name = forkStoreFileName("log-", team, ".json");
    Bytes bytes;
    if (!name || readFile(*name, bytes) != Read::read) return std::nullopt;
    try {
        std::vector<LogObject> objects;
        for (const auto& stored : parse(bytes))
            objects.push_back({string(required(stored, "entry"), "entry"), string(required(stored, "sig"), "sig")});
        return objects;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Replaces the whole file rather than appending. An empty span writes "[]", which localLog reads
// back as an empty list, not as nothing.
void ForkStore::saveLocalLog(std::span<const SignedEntry<TeamLogEntry>> entries, const std::string& team) const {
    auto name = forkStoreFileName("log-", team, ".json");
    if (!name) return;
    json list = json::array();
    for (const auto& entry : entries)
        list.push_back({{"entry", base64Encode(entry.bytes)}, {"sig", base64Encode(entry.sig)}});
    write(toBytes(list.dump()), *name);
}

// Every element of a sealed losing-keys file, or nothing when it does not
// open or one element does not read.
std::optional<std::vector<LosingKey>> decodeKeys(const Vault& vault, const Bytes& sealed) {
    // Opens only with the label saveLosingKeys seals under. Vault and JSON failures have different
    // types, hence the broad catch.
    try {
        std::vector<LosingKey> list;
        for (const auto& element : parse(vault.openMetadata(sealed, labels::losingKeys)))
            list.push_back({integer(required(element, "version"), "version"), bytes(required(element, "key"), "key"),
                            bytes(required(element, "hash"), "hash")});
        return list;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<ForkStore::Key> ForkStore::losingKeys(const std::string& team) const {
    std::vector<Key> keys;
    auto name = forkStoreFileName("losing-keys-", team, ".enc");
    Bytes sealed;
    if (!name || readFile(*name, sealed) != Read::read) return keys;
    auto list = decodeKeys(vault_, sealed);
    if (!list) return keys;
    for (const auto& element : *list) {
        // The length is tested before a SymmetricKey is built. A key of the wrong length or with a
        // hash that does not match is passed over alone; the others are still returned.
        if (element.key.size() != SymmetricKey::size) continue;
        SymmetricKey key(element.key);
        if (hashBytes(key) == element.hash) keys.emplace_back(element.version, key);
    }
    return keys;
}

// Merges: the keys losingKeys returns come first, then the given ones not yet held.
void ForkStore::saveLosingKeys(std::span<const Key> given, const std::string& team) const {
    auto name = forkStoreFileName("losing-keys-", team, ".enc");
    if (!name) return;
    // A file this vault cannot open or read is kept aside, never replaced, so
    // keys it may hold are not lost.
    Bytes existing;
    const auto read = readFile(*name, existing);
    const bool unreadable = read == Read::unreadable || (read == Read::read && !decodeKeys(vault_, existing));

    std::vector<LosingKey> list;
    for (const auto& [version, key] : losingKeys(team))
        list.push_back({version, Bytes(key.bytes().begin(), key.bytes().end()), hashBytes(key)});
    for (const auto& [version, key] : given) {
        auto hash = hashBytes(key);
        bool known = false;
        // Compared by hash, not version, against a list that grows as it goes: given the same new
        // key as versions 3 and 5, only version 3 is stored.
        for (const auto& kept : list) known = known || kept.hash == hash;
        if (!known) list.push_back({version, Bytes(key.bytes().begin(), key.bytes().end()), std::move(hash)});
    }
    Bytes sealed;
    try {
        json encoded = json::array();
        for (const auto& k : list)
            encoded.push_back({{"version", k.version}, {"key", base64Encode(k.key)}, {"hash", base64Encode(k.hash)}});
        // Sealed before the old file is moved, so a vault failure leaves that file under its own
        // name.
        sealed = vault_.sealMetadata(toBytes(encoded.dump()), labels::losingKeys);
    } catch (const std::exception&) {
        return;
    }
    if (unreadable && !keepAside(*name)) return;
    write(sealed, *name);
}

void ForkStore::write(ByteView bytes, std::string_view name) const {
    // Names are checked again here, whoever built them. A folder that could not be made shows up
    // as the failed open below, so the result of making it is not needed.
    if (!isSafePathComponent(name)) return;
    (void)makePrivateFolders(directory_);
    std::error_code error;
    auto folder = openDirectory(directory_, error);
    if (!folder) return;
    (void)writeFileAtomicallyAt(folder.get(), name, bytes, 0600);
}

// Each user id has its own folder, so accounts sharing a computer do not mix records. An id that
// gives no usable folder is reported as not being signed in.
ForkStore TarnuTeamService::forkStore() const {
    const auto user = signedInUser();
    // The user id comes from the service: one encoded name inside the state
    // folder, never a path of its own.
    auto name = forkStoreFileName("trust-", user.id, "");
    auto folder = name ? containedJoin(stateDirectory_, *name) : std::nullopt;
    if (!folder) throw TeamError::notSignedIn();
    return ForkStore(*folder, *vault_);
}

}  // namespace tarnu
