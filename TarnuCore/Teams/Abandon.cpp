/*
 * Builds and signs the record that gives up a team's upgrade, and decides whether a received one
 * counts. Every signature starts from json(): approvers sign it with an empty approvals list, then
 * the proposer signs the whole once the gathered approvals are in place. verify goes the other
 * way, from the object's bytes through fromJSON to the expected team and genesis, then the
 * signatures, and last the number of approvals. A record that fails at one step never reaches the
 * next.
 */
#include "TarnuCore/Teams/Abandon.h"

#include <algorithm>
#include <map>
#include <set>

#include "TarnuCore/Teams/LogError.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

constexpr std::size_t maxText = 1024;
constexpr std::size_t maxUserId = 128;
constexpr std::size_t maxApprovals = 1000;

[[noreturn]] void schema() { throw LogError(LogError::Case::schema); }

// Object members by key, refusing a key given twice.
std::map<std::string, JSONValue> members(const JSONValue& value) {
    const auto* object = value.asObject();
    if (!object) schema();
    std::map<std::string, JSONValue> byKey;
    for (const auto& member : *object)
        if (!byKey.emplace(member.key, member.value).second) schema();
    return byKey;
}

// The result refers into `object`, which must outlive it. Both bounds are inclusive and count
// bytes: 32 and 32 admit exactly 32.
const std::string& text(const std::map<std::string, JSONValue>& object, const std::string& key, std::size_t min,
                        std::size_t max) {
    auto it = object.find(key);
    if (it == object.end()) schema();
    const auto* value = it->second.asString();
    if (!value || value->size() < min || value->size() > max) schema();
    return *value;
}

std::int64_t integer(const std::map<std::string, JSONValue>& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end() || !it->second.asInt()) schema();
    return *it->second.asInt();
}

// True for an empty text as well, so the length has to be settled first, as fromJSON does for the
// team.
bool lowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Bytes strictBytes(const std::string& text, std::size_t count) {
    auto bytes = StrictBase64::decode(text, count);
    if (!bytes) schema();
    return *bytes;
}

}  // namespace

// Approvals are written in the order they stand in. fromJSON takes them back only when strictly
// ascending, so whoever gathers them has to keep that order.
JSONValue Abandon::json() const {
    JSONValue::Array list;
    for (const auto& approval : approvals)
        list.push_back(JSONValue::Object{{"by", approval.by}, {"sig", base64Encode(approval.sig)}});
    return JSONValue::Object{{"v", 1},           {"op", "abandon"}, {"team", team}, {"genesis", base64Encode(genesis)},
                             {"reason", reason}, {"at", at},        {"by", by},     {"approvals", std::move(list)}};
}

Abandon Abandon::fromJSON(const JSONValue& json) {
    const auto object = members(json);
    // The count works together with the lookups below: eight keys, each of the eight required by
    // name, leave no room for an unknown one.
    if (object.size() != 8) schema();
    Abandon read;
    if (integer(object, "v") != 1) schema();
    if (text(object, "op", 0, maxText) != "abandon") schema();
    read.team = text(object, "team", 32, 32);
    if (!lowerHex(read.team)) schema();
    read.genesis = strictBytes(text(object, "genesis", 0, std::string::npos), 32);
    read.reason = text(object, "reason", 0, maxText);
    read.at = integer(object, "at");
    if (read.at < 0) schema();
    read.by = text(object, "by", 1, maxUserId);
    auto approvals = object.find("approvals");
    if (approvals == object.end()) schema();
    const auto* list = approvals->second.asArray();
    if (!list || list->empty() || list->size() > maxApprovals) schema();
    for (const auto& element : *list) {
        const auto approval = members(element);
        if (approval.size() != 2) schema();
        LogApproval one{text(approval, "by", 1, maxUserId),
                        strictBytes(text(approval, "sig", 0, std::string::npos), 64)};
        // Strictly ascending: one order for every writer, and one approval
        // per person.
        if (!read.approvals.empty() && !JCS::keyLess(read.approvals.back().by, one.by)) schema();
        read.approvals.push_back(std::move(one));
    }
    return read;
}

// Covers every field but the approvals, so changing `reason` or `at` after the first approval
// makes those already gathered fail in verify.
Bytes Abandon::unsignedBytes() const { return JCS::encode(json().setting("approvals", JSONValue(JSONValue::Array{}))); }

LogApproval Abandon::approval(const std::string& approver, const Ed25519PrivateKey& key) const {
    return {approver, LogSignature::sign(unsignedBytes(), LogPurpose::abandon, key)};
}

LogObject Abandon::signedWith(const Ed25519PrivateKey& key) const {
    return LogObject::signing(JCS::encode(json()), LogPurpose::entry, key);
}

Abandon Abandon::verify(const LogObject& object, std::string_view workspaceId, ByteView genesis,
                        const std::optional<Signer>& owner, std::span<const Signer> admins) {
    const auto decoded = object.decoded();
    if (!decoded) throw LogError(LogError::Case::encoding);
    const auto& [entry, sig] = *decoded;
    JSONValue json;
    try {
        json = JCS::parseCanonical(entry);
    } catch (const JCSError&) {
        throw LogError(LogError::Case::encoding);
    }
    Abandon record = fromJSON(json);
    if (record.team != workspaceId) throw LogError(LogError::Case::team);
    if (!std::equal(record.genesis.begin(), record.genesis.end(), genesis.begin(), genesis.end()))
        throw LogError(LogError::Case::genesis);
    // Matches the name only; the signature of the proposer's approval is checked with the others
    // in the loop below.
    if (std::none_of(record.approvals.begin(), record.approvals.end(),
                     [&](const LogApproval& a) { return a.by == record.by; }))
        throw LogError(LogError::Case::badApproval);

    // The owner's key wins over an admin entry of the same person.
    std::map<std::string, Bytes> keys;
    for (const auto& admin : admins) keys[admin.userId] = admin.ed25519;
    if (owner) keys[owner->userId] = owner->ed25519;
    auto proposer = keys.find(record.by);
    if (proposer == keys.end() || !LogSignature::verify(sig, entry, LogPurpose::entry, proposer->second))
        throw LogError(LogError::Case::badSignature);

    // The same bytes as unsignedBytes(): approvals were signed over an empty list, so the list is
    // emptied again to check them.
    const auto message = JCS::encode(json.setting("approvals", JSONValue(JSONValue::Array{})));
    bool ownerApproved = false;
    // Goes through the whole list even after the owner's approval is found, because a single bad
    // approval refuses the record.
    for (const auto& approval : record.approvals) {
        auto key = keys.find(approval.by);
        if (key == keys.end() || !LogSignature::verify(approval.sig, message, LogPurpose::abandon, key->second))
            throw LogError(LogError::Case::badApproval);
        ownerApproved = ownerApproved || (owner && approval.by == owner->userId);
    }
    if (ownerApproved) return record;

    // A set, so an admin listed twice counts once. An owner who is also listed as an admin does
    // not raise the number needed.
    std::set<std::string> others;
    for (const auto& admin : admins)
        if (!owner || admin.userId != owner->userId) others.insert(admin.userId);
    const auto n = others.size();
    // Without the owner's approval each approval is by one of `others`, and fromJSON's strict
    // order makes them distinct, so the list's length is the number of approving admins. With n =
    // 3, n / 2 is 1 and two approvals pass; with n = 4 three are needed; a single admin is never
    // enough.
    if (n < 2 || record.approvals.size() <= n / 2) throw LogError(LogError::Case::threshold);
    return record;
}

}  // namespace tarnu
