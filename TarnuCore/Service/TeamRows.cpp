/*
 * Turns service replies into typed rows and rows into the team values used by the rest of the
 * program. Decoding comes first and stays close to the wire: optional fields remain optional, keys
 * remain base64 text and times remain whole seconds. The conversion methods then fill in defaults,
 * decode keys and build dates. Keeping the two steps apart lets a caller still see what the
 * service left out.
 */
#include "TarnuCore/Service/TeamRows.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "TarnuCore/Service/ServiceJSON.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu::api {

using nlohmann::json;
using namespace ServiceJSON;

namespace {

// X25519 and Ed25519 public keys both have this length, so one constant serves the agreement key
// and the signing key.
constexpr std::size_t identityKeySize = 32;

// Tells an absent value from a broken one: absence gives nullopt, while a value that is present
// but does not fit lets its conversion error pass through. An optional field is thus not a lenient
// one.
template <class T>
std::optional<T> optionalValue(const json& in, const char* key) {
    if (const json* value = optional(in, key)) {
        // get_to, not get<T>(): clang does not see that a nested struct with member
        // initialisers is default-constructible, and refuses get<T>().
        T out;
        value->get_to(out);
        return out;
    }
    return std::nullopt;
}

}  // namespace

// ---- Conversions ----------------------------------------------------------------

TeamHandover TransferRow::handover() const { return TeamHandover{from, to, dateFromSeconds(expiresAt), accepted}; }

// A missing owner address becomes an empty string, and the handover is set just when a transfer
// exists. The rotationNeeded flag is not carried over, so code that needs it must keep the row.
TeamWorkspace TeamRow::workspace() const {
    TeamWorkspace out;
    out.id = id;
    out.name = name;
    out.role = role;
    // Versions start at 1; the service's 0 means a team that never rotated.
    out.keyVersion = std::max<std::int64_t>(keyVersion, 1);
    out.memberCount = members;
    out.ownerEmail = ownerEmail.value_or("");
    if (transfer) out.handover = transfer->handover();
    return out;
}

// A row without kind or state is read as a link invitation that was sent. The url is not copied
// and has to be taken from the row.
TeamInvite InviteRow::invite() const {
    TeamInvite out;
    out.id = id;
    out.email = email;
    out.role = role;
    out.expiresAt = dateFromSeconds(expiresAt);
    out.kind = kind.value_or(InviteKind::link);
    out.state = state.value_or(TeamInvite::State::sent);
    // The sending time falls back to the creation time, then to 0. With no sentAt and a createdAt
    // of 1000 the result is second 1000; with neither it is the start of 1970, which stands for
    // unknown.
    out.sentAt = dateFromSeconds(sentAt ? *sentAt : createdAt.value_or(0));
    return out;
}

std::optional<TeamApproval> ApprovalRow::approval() const {
    auto agreementKey = base64Decode(publicKey);
    // The length is checked after decoding, since valid base64 may hold any number of bytes. A
    // 31-byte key rejects the whole row, because nothing can be wrapped for this person without a
    // proper agreement key.
    if (!agreementKey || agreementKey->size() != identityKeySize) return std::nullopt;
    TeamApproval out;
    out.id = userId;
    out.email = email;
    out.role = role;
    out.inviteId = inviteId;
    out.acceptedAt = dateFromSeconds(acceptedAt);
    out.publicKey = std::move(*agreementKey);
    if (signingKey) {
        auto key = base64Decode(*signingKey);
        // A key that fails here leaves the field unset, just as if the service had sent none, so
        // later code has a single case to handle.
        if (key && key->size() == identityKeySize) out.signingKey = std::move(*key);
    }
    if (code) out.code = code->relayed();
    return out;
}

// ---- JSON forms -------------------------------------------------------------------

void from_json(const json& in, TransferRow::Accept& accept) {
    accept.expires = requiredInteger(in, "expires");
    accept.sig = requiredString(in, "sig");
}

void from_json(const json& in, TransferRow& row) {
    row.from = requiredString(in, "from");
    row.to = requiredString(in, "to");
    row.expiresAt = requiredInteger(in, "expiresAt");
    row.accepted = requiredBool(in, "accepted");
    // The acceptance is optional and independent of the accepted flag above; neither is checked
    // against the other here.
    row.accept = optionalValue<TransferRow::Accept>(in, "accept");
}

void from_json(const json& in, TeamRow& row) {
    row.id = requiredString(in, "id");
    row.name = requiredString(in, "name");
    row.role = required(in, "role").get<TeamWorkspace::Role>();
    row.ownerEmail = optionalString(in, "ownerEmail");
    row.members = requiredInteger(in, "members");
    row.keyVersion = requiredInteger(in, "keyVersion");
    row.rotationNeeded = requiredBool(in, "rotationNeeded");
    // Decoded by the TransferRow conversion above, so a malformed transfer makes the whole team
    // row fail.
    row.transfer = optionalValue<TransferRow>(in, "transfer");
}

void from_json(const json& in, MemberRow& row) {
    row.userId = requiredString(in, "userId");
    row.email = optionalString(in, "email");
    row.role = required(in, "role").get<TeamWorkspace::Role>();
    row.joinedAt = requiredInteger(in, "joinedAt");
    row.olderTarnu = optionalBool(in, "olderTarnu");
    row.trustsService = optionalBool(in, "trustsService");
    row.name = optionalString(in, "name");
    row.photo = optionalString(in, "photo");
}

// Assigning the object replaces whatever out held. The userId is added afterwards because listing
// it above would put a null in the body when it is absent.
void to_json(json& out, const WrappedKey& key) {
    out = json{{"keyVersion", key.keyVersion}, {"wrapped", key.wrapped}};
    if (key.userId) out["userId"] = *key.userId;
}

void from_json(const json& in, WrappedKey& key) {
    key.userId = optionalString(in, "userId");
    key.keyVersion = requiredInteger(in, "keyVersion");
    key.wrapped = requiredString(in, "wrapped");
}

void from_json(const json& in, IdentityRow& row) {
    row.publicKey = requiredString(in, "publicKey");
    row.signingKey = optionalString(in, "signingKey");
    row.updatedAt = requiredInteger(in, "updatedAt");
}

// Reads a reply with no transfer as a valid, empty one, which the transfer calls of TarnuAPI
// depend on.
void from_json(const json& in, TransferReply& reply) { reply.transfer = optionalValue<TransferRow>(in, "transfer"); }

void from_json(const json& in, InviteRow& row) {
    row.id = requiredString(in, "id");
    row.email = requiredString(in, "email");
    row.role = required(in, "role").get<TeamWorkspace::Role>();
    row.expiresAt = requiredInteger(in, "expiresAt");
    row.url = optionalString(in, "url");
    // The optional fields from here on stay unset when missing; their defaults belong to
    // InviteRow::invite, so change them there.
    row.kind = optionalValue<InviteKind>(in, "kind");
    row.state = optionalValue<TeamInvite::State>(in, "state");
    row.createdAt = optionalInteger(in, "createdAt");
    row.sentAt = optionalInteger(in, "sentAt");
}

void from_json(const json& in, ApprovalRow& row) {
    row.userId = requiredString(in, "userId");
    row.email = requiredString(in, "email");
    row.role = required(in, "role").get<TeamWorkspace::Role>();
    row.inviteId = requiredString(in, "inviteId");
    row.acceptedAt = requiredInteger(in, "acceptedAt");
    // Kept as text without checking it. A bad key therefore does not spoil a whole list of
    // approvals; approval rejects that one row later.
    row.publicKey = requiredString(in, "publicKey");
    row.signingKey = optionalString(in, "signingKey");
    row.code = optionalValue<InviteCode>(in, "code");
}

void from_json(const json& in, InviteInfo& info) {
    info.workspace = requiredString(in, "workspace");
    info.invitedBy = optionalString(in, "invitedBy");
    info.role = required(in, "role").get<TeamWorkspace::Role>();
    info.expiresAt = requiredInteger(in, "expiresAt");
    info.email = optionalString(in, "email");
}

void from_json(const json& in, Accepted::Waiting& waiting) {
    waiting.workspace = requiredString(in, "workspace");
    waiting.invitedBy = optionalString(in, "invitedBy");
}

void from_json(const json& in, Accepted::Team& team) {
    team.id = requiredString(in, "id");
    team.name = requiredString(in, "name");
    team.role = required(in, "role").get<TeamWorkspace::Role>();
}

// No field is required, so even an empty object decodes. The nested records are strict, though: a
// team that is present must have its id, name and role.
void from_json(const json& in, Accepted& accepted) {
    accepted.workspace = optionalValue<TeamRow>(in, "workspace");
    accepted.sealedKeys = optionalString(in, "sealedKeys");
    accepted.waiting = optionalValue<Accepted::Waiting>(in, "waiting");
    accepted.team = optionalValue<Accepted::Team>(in, "team");
    accepted.log = optionalValue<LogPage>(in, "log");
}

}  // namespace tarnu::api
