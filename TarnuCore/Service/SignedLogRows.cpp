/*
 * Reads and writes the signed-log, key-change and invite-code records. Signed entries and their
 * signatures stay base64 text from the JSON to the LogObjects that LogPage hands out. Only the
 * invite code is decoded here, in a second step after reading, so a reply can parse and still
 * yield no usable code.
 */
#include "TarnuCore/Service/SignedLogRows.h"

#include <nlohmann/json.hpp>

#include "TarnuCore/Service/ServiceJSON.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu::api {

using nlohmann::json;
using namespace ServiceJSON;

namespace {

// The exchange's values are 32-byte keys, commitments and nonces.
constexpr std::size_t codeValueSize = 32;

}  // namespace

// Drops each row's seq, so a caller that checks numbering must do so on `entries`; index i here
// matches entries[i].
std::vector<LogObject> LogPage::objects() const {
    std::vector<LogObject> out;
    out.reserve(entries.size());
    for (const Row& row : entries) out.push_back(LogObject{row.entry, row.sig});
    return out;
}

PendingWrap::PendingWrap(std::string user, ByteView key) : userId(std::move(user)), wrapped(base64Encode(key)) {}

// Tells an absent nonce from a malformed one: an absent nonce leaves its field empty in the
// result, a malformed one voids the whole code. The commitment and both keys must be there in any
// case.
std::optional<TeamApproval::Code> InviteCode::relayed() const {
    auto commitBytes = StrictBase64::decode(commit, codeValueSize);
    auto agreementKey = StrictBase64::decode(x25519, codeValueSize);
    auto signingKey = StrictBase64::decode(ed25519, codeValueSize);
    if (!commitBytes || !agreementKey || !signingKey) return std::nullopt;
    // The nonces start out empty and are filled below only if the service relayed them.
    TeamApproval::Code code{std::move(*commitBytes), std::move(*agreementKey), std::move(*signingKey), std::nullopt,
                            std::nullopt};
    if (nonceA) {
        code.nonceA = StrictBase64::decode(*nonceA, codeValueSize);
        // The nonce was present but is not base64 of 32 bytes; for instance, text that decodes to
        // 31 bytes ends here instead of looking like a nonce not yet sent.
        if (!code.nonceA) return std::nullopt;
    }
    if (nonceJ) {
        code.nonceJ = StrictBase64::decode(*nonceJ, codeValueSize);
        if (!code.nonceJ) return std::nullopt;
    }
    return code;
}

void to_json(json& out, const StoredEntry& entry) { out = json{{"entry", entry.entry}, {"sig", entry.sig}}; }

void from_json(const json& in, StoredEntry& entry) {
    entry.entry = requiredString(in, "entry");
    entry.sig = requiredString(in, "sig");
}

void from_json(const json& in, ServiceHead& head) {
    head.seq = requiredInteger(in, "seq");
    // A missing hash is accepted and left empty for the caller to deal with, whereas a missing seq
    // fails the read.
    head.hash = optionalString(in, "hash");
}

void from_json(const json& in, LogPage::Row& row) {
    row.seq = requiredInteger(in, "seq");
    row.entry = requiredString(in, "entry");
    row.sig = requiredString(in, "sig");
}

void from_json(const json& in, LogPage& page) {
    page.entries = requiredList<LogPage::Row>(in, "entries");
    // The head describes the whole log, so its seq can be higher than that of the last row on this
    // page.
    page.head = required(in, "head").get<ServiceHead>();
}

void from_json(const json& in, PendingReply::Pending& pending) {
    pending.version = requiredInteger(in, "version");
    pending.hash = requiredString(in, "hash");
    pending.recipients = requiredTexts(in, "recipients");
    pending.pendingId = requiredString(in, "pendingId");
    pending.by = requiredString(in, "by");
    pending.at = requiredInteger(in, "at");
}

void from_json(const json& in, PendingReply& reply) {
    if (const json* pending = optional(in, "pending")) {
        // get_to, not get<T>(): clang does not see that a nested struct with member
        // initialisers is default-constructible, and refuses get<T>().
        PendingReply::Pending read;
        // Read into a local first, so reply.pending changes only after the whole nested record has
        // been accepted.
        pending->get_to(read);
        reply.pending = std::move(read);
    } else {
        // Needed when `reply` is reused: without it a key change from an earlier read would still
        // seem to be in progress.
        reply.pending.reset();
    }
    // Read independently of `pending`, so either can be present without the other.
    reply.wrapped = optionalString(in, "wrapped");
}

void to_json(json& out, const PendingWrap& wrap) { out = json{{"userId", wrap.userId}, {"wrapped", wrap.wrapped}}; }

void from_json(const json& in, HeadRow& row) {
    row.userId = requiredString(in, "userId");
    row.device = requiredString(in, "device");
    row.entry = requiredString(in, "entry");
    row.sig = requiredString(in, "sig");
}

void from_json(const json& in, InviteCode& code) {
    code.commit = requiredString(in, "commit");
    code.x25519 = requiredString(in, "x25519");
    code.ed25519 = requiredString(in, "ed25519");
    code.nonceA = optionalString(in, "nonceA");
    code.nonceJ = optionalString(in, "nonceJ");
}

}  // namespace tarnu::api
