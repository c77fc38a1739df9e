/*
 * Builds the resolve entry for a kept head, gathers signatures over its approval-free form, and
 * carries both through comment text as base64 of canonical JSON. ResolveDraft::entry() is the
 * centre: unsignedBytes() calls it with no approvals for id(), approve() and verify(), and
 * signedWith() calls it with the gathered ones. ResolveMessage::text() writes a draft with one
 * signature, and fromText() reads it back through readAfter() and draftFrom(). Reading checks
 * shape alone; a signature counts for nothing until verify() is called on it.
 */
#include "TarnuCore/Teams/ResolveDraft.h"

#include <fmt/format.h>

#include <algorithm>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu {

namespace {

constexpr std::string_view marker = labels::resolveMarker;
// A comment is another member's text: its encoded part is refused before
// any decoding when it is longer than any message this system writes.
constexpr std::size_t maxEncoded = 64 * 1024;

// The looked-up value is a local, so it is moved into the caller's `slot`, and the returned
// pointer is good for as long as that slot is. A missing key and a value of another kind both give
// nullptr and leave `slot` as it was.
const JSONValue* member(const JSONValue& object, std::string_view key, JSONValue::Kind kind, JSONValue& slot) {
    auto value = object[key];
    if (!value || value->kind() != kind) return nullptr;
    slot = std::move(*value);
    return &slot;
}

std::optional<std::string> stringMember(const JSONValue& object, std::string_view key) {
    JSONValue slot;
    if (!member(object, key, JSONValue::Kind::string, slot)) return std::nullopt;
    return *slot.asString();
}

std::optional<std::int64_t> intMember(const JSONValue& object, std::string_view key) {
    JSONValue slot;
    if (!member(object, key, JSONValue::Kind::integer, slot)) return std::nullopt;
    return *slot.asInt();
}

std::optional<Bytes> bytesMember(const JSONValue& object, std::string_view key) {
    auto text = stringMember(object, key);
    if (!text) return std::nullopt;
    return StrictBase64::decode(*text);
}

// One missing or wrongly typed member means no draft at all. Extra members are ignored and can't
// affect a signature, because the signed bytes are rebuilt from the parsed fields, not taken from
// this JSON.
std::optional<ResolveDraft> draftFrom(const JSONValue& json) {
    if (json.kind() != JSONValue::Kind::object) return std::nullopt;
    auto team = stringMember(json, "team");
    auto seq = intMember(json, "seq");
    auto prev = bytesMember(json, "prev");
    auto at = intMember(json, "at");
    auto by = stringMember(json, "by");
    auto reason = stringMember(json, "reason");
    JSONValue losing;
    if (!team || !seq || !prev || !at || !by || !reason || !member(json, "losing", JSONValue::Kind::object, losing))
        return std::nullopt;
    auto losingSeq = intMember(losing, "seq");
    auto losingHash = bytesMember(losing, "hash");
    if (!losingSeq || !losingHash) return std::nullopt;
    return ResolveDraft{*team, *seq, *prev, *at, *by, AnchorHead(*losingSeq, *losingHash), *reason};
}

// Compared by hand because std::isspace depends on the locale and is undefined for a negative
// char, which a non-ASCII byte of a comment can be.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// With the kept head at seq 41 the draft takes seq 42 and that head's hash as prev; kept() undoes
// this and gives 41 back.
ResolveDraft ResolveDraft::make(std::string team, const LogHead& kept, std::int64_t at, std::string by,
                                const LogHead& losing, std::string reason) {
    return {std::move(team), kept.seq + 1, kept.hash, at, std::move(by), AnchorHead(losing), std::move(reason)};
}

TeamLogEntry ResolveDraft::entry(std::span<const LogApproval> approvals) const {
    std::vector<LogApproval> sorted(approvals.begin(), approvals.end());
    // The order becomes part of the bytes the writer signs. UTF-16 order is not byte order:
    // U+1F600 starts with the unit D83D and so comes before U+FF21, while in UTF-8 it comes after.
    // Approvals with the same `by` are all kept, in the order given.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const LogApproval& a, const LogApproval& b) { return JCS::keyLess(a.by, b.by); });
    return TeamLogEntry{team, seq, prev, at, by, TeamOp{TeamOp::Resolve{losing.log(), reason, std::move(sorted)}}};
}

// Computed afresh from the fields at each call, so changing a field after approvals were gathered
// gives the draft another id() and leaves those approvals signed over other bytes.
Bytes ResolveDraft::unsignedBytes() const { return JCS::encode(entry({}).json()); }

std::string ResolveDraft::id() const {
    const auto digest = LogSignature::hash(unsignedBytes());
    return hexLower(ByteView(digest.data(), digest.size()));
}

// `as` is stored beside the signature but is not covered by it, which is what lets all approvers
// sign identical bytes.
LogApproval ResolveDraft::approve(const std::string& as, const Ed25519PrivateKey& key) const {
    return {as, LogSignature::sign(unsignedBytes(), LogPurpose::resolve, key)};
}

// Encoding the entry can throw, which in a noexcept function would end the program; such a failure
// counts as an approval that doesn't verify.
bool ResolveDraft::verify(const LogApproval& approval, ByteView signingKey) const noexcept {
    try {
        return LogSignature::verify(approval.sig, unsignedBytes(), LogPurpose::resolve, signingKey);
    } catch (...) {
        return false;
    }
}

// Neither verifies nor counts the approvals; that is left to the caller, as is passing the key
// that belongs to `by`.
LogObject ResolveDraft::signedWith(std::span<const LogApproval> approvals, const Ed25519PrivateKey& key) const {
    return entry(approvals).signedWith(key);
}

// The form used inside a comment, not the signed one. draftFrom() looks for these same names and
// kinds, so the two must change together.
JSONValue ResolveDraft::json() const {
    return JSONValue::Object{{"team", team},
                             {"seq", seq},
                             {"prev", base64Encode(prev)},
                             {"at", at},
                             {"by", by},
                             {"losing", JSONValue::Object{{"seq", losing.seq}, {"hash", base64Encode(losing.hash)}}},
                             {"reason", reason}};
}

std::string_view rawValue(ResolveMessage::Kind kind) {
    return kind == ResolveMessage::Kind::approval ? "approval" : "draft";
}

std::optional<ResolveMessage::Kind> resolveMessageKindFromRawValue(std::string_view text) {
    if (text == "draft") return ResolveMessage::Kind::draft;
    if (text == "approval") return ResolveMessage::Kind::approval;
    return std::nullopt;
}

std::string ResolveMessage::text(const std::string& teamName) const {
    // The kept head is one before the draft's own seq: a draft with seq 42 reads "at change 41".
    std::string line = kind == Kind::draft
                           ? fmt::format("Keeping {}'s history at change {} (the other one from change {}): {}",
                                         teamName, draft.seq - 1, draft.losing.seq, draft.reason)
                           : fmt::format("Approved keeping {}'s history at change {} (request {}).", teamName,
                                         draft.seq - 1, draft.id().substr(0, 16));
    // Canonical JSON: compact with sorted keys, one form on every computer.
    const JSONValue json = JSONValue::Object{
        {"v", v}, {"kind", rawValue(kind)}, {"draft", draft.json()}, {"by", by}, {"sig", base64Encode(sig)}};
    // The encoded part must stay last, since fromText() takes everything after the marker as
    // base64.
    return line + "\n\n" + std::string(marker) + base64Encode(JCS::encode(json));
}

std::optional<ResolveMessage> ResolveMessage::fromText(std::string_view text) {
    const auto first = text.find(marker);
    if (first == std::string_view::npos) return std::nullopt;
    if (auto message = readAfter(text.substr(first + marker.size()))) return message;
    // A draft's readable line holds its free-text reason, which may name the
    // marker itself; the encoded part is then after the last one.
    const auto last = text.rfind(marker);
    // With a single marker the second attempt would only repeat the first. At most two places are
    // tried, however many markers the text holds.
    if (last == first) return std::nullopt;
    return readAfter(text.substr(last + marker.size()));
}

std::optional<ResolveMessage> ResolveMessage::readAfter(std::string_view encoded) {
    while (!encoded.empty() && isSpace(encoded.front())) encoded.remove_prefix(1);
    while (!encoded.empty() && isSpace(encoded.back())) encoded.remove_suffix(1);
    // Measured after trimming, so surrounding whitespace doesn't count. 65536 base64 characters
    // decode to at most 49152 bytes, which bounds the parser's input.
    if (encoded.size() > maxEncoded) return std::nullopt;
    const auto bytes = base64Decode(encoded);
    if (!bytes) return std::nullopt;
    JSONValue json;
    // Only a JCSError means "not a message"; another exception, such as std::bad_alloc, passes on
    // to the caller.
    try {
        json = JCS::parse(*bytes);
    } catch (const JCSError&) {
        return std::nullopt;
    }
    if (json.kind() != JSONValue::Kind::object) return std::nullopt;
    auto v = intMember(json, "v");
    auto kindText = stringMember(json, "kind");
    auto by = stringMember(json, "by");
    auto sig = bytesMember(json, "sig");
    auto draftJSON = json["draft"];
    if (!v || *v != 1 || !kindText || !by || !sig || !draftJSON) return std::nullopt;
    auto kind = resolveMessageKindFromRawValue(*kindText);
    auto draft = draftFrom(*draftJSON);
    if (!kind || !draft) return std::nullopt;
    // The constructor takes no version: the default of 1 fits because `v` was just checked to be
    // 1. Accepting a second version would mean setting it here.
    return ResolveMessage(*kind, std::move(*draft), LogApproval{*by, *sig});
}

}  // namespace tarnu
