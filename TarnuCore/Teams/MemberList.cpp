/*
 * Keeps a team's member list in memory and converts it to and from JSON. Keys stay base64 text
 * inside the entries and are decoded and measured only when asked for, so a malformed key does not
 * stop a list from loading but yields nothing at its use. Editing goes through put and keepOnly,
 * which keep a user they touch from being both current and former. Reading fills a temporary
 * first, so a failed parse leaves the target as it was.
 */
#include "TarnuCore/Teams/MemberList.h"

#include <algorithm>

#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu {

namespace {

// A missing field, a value that isn't a string and a text that isn't a date all end in
// nlohmann::json exceptions, so callers can handle them alike. 302 is the library's own id for a
// value of the wrong type.
std::chrono::system_clock::time_point readDate(const nlohmann::json& json, const char* key) {
    auto date = parseWholeSecondISO8601(json.at(key).get_ref<const std::string&>());
    if (!date) {
        throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not an ISO 8601 time", &json);
    }
    return *date;
}

// X25519 and Ed25519 public keys are both this long, so one check serves both.
constexpr std::size_t rawKeySize = 32;

// Strict standard base64 (no line breaks, no other alphabet) of exactly 32 bytes.
std::optional<Bytes> rawKey(const std::string& text) {
    auto bytes = base64Decode(text);
    if (!bytes || bytes->size() != rawKeySize) return std::nullopt;
    return bytes;
}

}  // namespace

MemberList::Entry MemberList::Entry::make(std::string userId, std::string email, const IdentityKey& identity,
                                          std::chrono::system_clock::time_point added) {
    // The views need to last only for this call, as the other overload encodes the bytes to text
    // before it returns.
    return make(std::move(userId), std::move(email), identity.publicKey(), ByteView(identity.signingPublicKey()),
                added);
}

// Key lengths are not checked here: a 31-byte key is stored as text, and publicKeyData then
// returns nothing for it.
MemberList::Entry MemberList::Entry::make(std::string userId, std::string email, ByteView publicKey,
                                          std::optional<ByteView> signingKey,
                                          std::chrono::system_clock::time_point added) {
    Entry entry;
    entry.userId = std::move(userId);
    entry.email = std::move(email);
    entry.publicKey = base64Encode(publicKey);
    if (signingKey) entry.signingKey = base64Encode(*signingKey);
    entry.added = added;
    return entry;
}

std::optional<Bytes> MemberList::Entry::publicKeyData() const { return rawKey(publicKey); }

// Nothing stands both for an entry without a signing key and for one whose text does not decode.
std::optional<Bytes> MemberList::Entry::signingKeyData() const {
    if (!signingKey) return std::nullopt;
    return rawKey(*signingKey);
}

std::optional<std::string> MemberList::Entry::fingerprint() const {
    auto publicKeyBytes = publicKeyData();
    if (!publicKeyBytes) return std::nullopt;
    auto signing = signingKeyData();
    // The view points into `signing`, which therefore has to stay alive until the fingerprint is
    // computed.
    std::optional<ByteView> signingView;
    if (signing) signingView = ByteView(*signing);
    return IdentityKey::fingerprint(*publicKeyBytes, signingView);
}

MemberList MemberList::make(std::string workspaceId, std::vector<Entry> members) {
    MemberList list;
    list.workspaceId = std::move(workspaceId);
    list.members = std::move(members);
    return list;
}

// Returns a copy, so the result stays valid when the list is changed afterwards.
std::optional<MemberList::Entry> MemberList::entry(const std::string& userId) const {
    for (const auto& each : members) {
        if (each.userId == userId) return each;
    }
    return std::nullopt;
}

std::optional<Bytes> MemberList::signingKey(const std::string& userId) const {
    // A current entry settles the answer alone: if it has no usable signing key the result is
    // nothing, even when a former entry of the same user has one.
    if (auto current = entry(userId)) return current->signingKeyData();
    if (former) {
        for (const auto& each : *former) {
            if (each.userId == userId) return each.signingKeyData();
        }
    }
    return std::nullopt;
}

void MemberList::put(const Entry& newEntry) {
    const std::string userId = newEntry.userId;
    std::erase_if(members, [&](const Entry& each) { return each.userId == userId; });
    if (former) {
        std::erase_if(*former, [&](const Entry& each) { return each.userId == userId; });
        // An emptied `former` goes back to unset, so the list compares equal to one that never had
        // former entries.
        if (former->empty()) former.reset();
    }
    members.push_back(newEntry);
    // The new entry was pushed last, so it lands after those with the same time: putting one dated
    // 10 into a list dated 10, 20 places it second.
    std::stable_sort(members.begin(), members.end(), [](const Entry& a, const Entry& b) { return a.added < b.added; });
}

void MemberList::keepOnly(const std::set<std::string>& userIds) {
    std::vector<Entry> removed, kept;
    for (const auto& each : members) (userIds.contains(each.userId) ? kept : removed).push_back(each);
    // Returning here leaves `former` untouched.
    if (removed.empty()) return;
    std::set<std::string> removedIds;
    for (const auto& each : removed) removedIds.insert(each.userId);
    std::vector<Entry> formerEntries;
    if (former) {
        for (const auto& each : *former) {
            // With members A, B, C, former B, D and only A to keep, the older B is dropped here
            // and `former` becomes D, B, C.
            if (!removedIds.contains(each.userId)) formerEntries.push_back(each);
        }
    }
    formerEntries.insert(formerEntries.end(), removed.begin(), removed.end());
    members = std::move(kept);
    former = std::move(formerEntries);
}

void to_json(nlohmann::json& json, const MemberList::Entry& entry) {
    json = nlohmann::json{{"userId", entry.userId},
                          {"email", entry.email},
                          {"publicKey", entry.publicKey},
                          {"added", wholeSecondISO8601(entry.added)}};
    // Left out rather than written as null when there is none; from_json accepts both forms.
    if (entry.signingKey) json["signingKey"] = *entry.signingKey;
}

void from_json(const nlohmann::json& json, MemberList::Entry& entry) {
    // Any at() or get() below may throw, and `entry` is assigned only after all of them have
    // succeeded.
    MemberList::Entry read;
    read.userId = json.at("userId").get<std::string>();
    read.email = json.at("email").get<std::string>();
    read.publicKey = json.at("publicKey").get<std::string>();
    if (json.contains("signingKey") && !json.at("signingKey").is_null()) {
        read.signingKey = json.at("signingKey").get<std::string>();
    }
    read.added = readDate(json, "added");
    entry = std::move(read);
}

void to_json(nlohmann::json& json, const MemberList& list) {
    json = nlohmann::json{{"format", list.format}, {"workspaceId", list.workspaceId}, {"members", list.members}};
    if (list.former) json["former"] = *list.former;
}

void from_json(const nlohmann::json& json, MemberList& list) {
    MemberList read;
    read.format = json.at("format").get<std::int64_t>();
    read.workspaceId = json.at("workspaceId").get<std::string>();
    // One malformed entry throws and so rejects the whole list.
    read.members = json.at("members").get<std::vector<MemberList::Entry>>();
    if (json.contains("former") && !json.at("former").is_null()) {
        read.former = json.at("former").get<std::vector<MemberList::Entry>>();
    }
    list = std::move(read);
}

}  // namespace tarnu
