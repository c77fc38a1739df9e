// The team endpoints and the team invite and approval endpoints.

#include "TarnuCore/Service/EndpointSupport.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Teams/Base64URL.h"

namespace tarnu {

using nlohmann::json;
using namespace ServiceJSON;
using endpoint::decodeWith;
using endpoint::workspacePath;

namespace {

// Serves createTeam, which returns the row, and renameTeam, which calls it just to have the reply
// checked. A change to what TeamRow requires therefore affects both.
api::TeamRow teamOf(const std::string& body, std::string_view path) {
    return decodeWith(body, path, [](const json& reply) { return required(reply, "workspace").get<api::TeamRow>(); });
}

api::InviteRow inviteOf(const std::string& body, std::string_view path) {
    return decodeWith(body, path, [](const json& reply) { return required(reply, "invite").get<api::InviteRow>(); });
}

// A reply without a transfer decodes to nullopt, because TransferReply reads that field as
// optional. This lets one helper serve all four transfer calls, including a cancellation that
// leaves nothing to report.
std::optional<api::TransferRow> transferOf(const std::string& body, std::string_view path) {
    return decodeWith(body, path, [](const json& reply) { return reply.get<api::TransferReply>().transfer; });
}

// The team comes first here, while the public calls for resending and revoking take the invitation
// first. Both are strings, so the compiler will not notice a swap; keep the order in mind when
// adding a caller.
std::string invitePath(const std::string& workspace, const std::string& inviteId) {
    return workspacePath(workspace) + "/invites/" + percentEncodePathSegment(inviteId);
}

}  // namespace

// ---- Teams ----------------------------------------------------------------------

std::optional<TarnuAPI::IdentityRow> TarnuAPI::identity(std::stop_token stop) {
    static constexpr std::string_view path = "/v1/me";
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path,
                      [](const json& reply) -> std::optional<IdentityRow> {
                          // An account without a published identity is a normal state and gives
                          // nullopt. The lambda names its return type because its two return
                          // statements have different types.
                          const json* row = optional(reply, "identity");
                          if (!row) return std::nullopt;
                          return row->get<IdentityRow>();
                      });
}

void TarnuAPI::publishIdentity(ByteView publicKey, const std::optional<Bytes>& signingKey, std::stop_token stop) {
    static constexpr std::string_view path = "/v1/me/identity";
    json body{{"publicKey", base64Encode(publicKey)}};
    // Without a signing key the field is left out of the body, not sent as null.
    if (signingKey) body["signingKey"] = base64Encode(*signingKey);
    // The identity in the reply is decoded in full and then dropped. A reply lacking one of its
    // required fields is thus still noticed, although the caller gets no value.
    decodeWith(authorizedRaw("PUT", path, body, std::move(stop)), path,
               [](const json& reply) { return required(reply, "identity").get<IdentityRow>(); });
}

std::vector<TarnuAPI::TeamRow> TarnuAPI::teams(std::stop_token stop) {
    static constexpr std::string_view path = "/v1/workspaces";
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path,
                      [](const json& reply) { return requiredList<TeamRow>(reply, "workspaces"); });
}

// The entry is nested under "genesis", whereas appendTeamLog sends an entry as the whole body. The
// caller learns the new team's identifier from the returned row.
TarnuAPI::TeamRow TarnuAPI::createTeam(const LogObject& genesis, std::stop_token stop) {
    static constexpr std::string_view path = "/v1/workspaces";
    return teamOf(authorizedRaw("POST", path, json{{"genesis", StoredEntry::from(genesis)}}, std::move(stop)), path);
}

// The updated row is checked and dropped, so a caller that shows team details has to fetch them
// again or apply the new name itself.
void TarnuAPI::renameTeam(const std::string& workspace, const std::string& name, std::stop_token stop) {
    const std::string path = workspacePath(workspace);
    teamOf(authorizedRaw("PATCH", path, json{{"name", name}}, std::move(stop)), path);
}

void TarnuAPI::deleteTeam(const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace);
    decodeWith(authorizedRaw("DELETE", path, std::nullopt, std::move(stop)), path,
               [](const json& reply) { return requiredBool(reply, "deleted"); });
}

std::optional<TarnuAPI::TransferRow> TarnuAPI::transferOffer(const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/transfer";
    return transferOf(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path);
}

void TarnuAPI::offerTransfer(const std::string& workspace, const std::string& userId, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/transfer";
    // The double braces matter: they make an object with one field. With a single pair,
    // nlohmann::json would build a two-element array, "userId" followed by its value.
    transferOf(authorizedRaw("POST", path, json{{"userId", userId}}, std::move(stop)), path);
}

// Nothing is signed or computed here: the caller brings the finished signature together with its
// expiry. The two field names are the ones TransferRow::Accept reads back when the offer is
// fetched.
void TarnuAPI::acceptTransfer(const std::string& workspace, std::int64_t expires, ByteView sig, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/transfer/accept";
    transferOf(authorizedRaw("POST", path, json{{"expires", expires}, {"sig", base64Encode(sig)}}, std::move(stop)),
               path);
}

// Shares its address with transferOffer and offerTransfer; the method alone tells the three apart,
// and accepting has a path of its own.
void TarnuAPI::cancelTransfer(const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/transfer";
    transferOf(authorizedRaw("DELETE", path, std::nullopt, std::move(stop)), path);
}

std::vector<TarnuAPI::MemberRow> TarnuAPI::teamMembers(const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/members";
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path,
                      [](const json& reply) { return requiredList<MemberRow>(reply, "members"); });
}

// One call covers both directions, with the wanted value in the body. The flag in the reply is
// read to check its form and is not compared with the value sent.
void TarnuAPI::setTrustsService(const std::string& workspace, bool on, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/trust-service";
    decodeWith(authorizedRaw("PUT", path, json{{"on", on}}, std::move(stop)), path,
               [](const json& reply) { return requiredBool(reply, "trustsService"); });
}

std::pair<std::int64_t, std::vector<TarnuAPI::WrappedKey>> TarnuAPI::teamKeys(const std::string& workspace,
                                                                              std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/keys";
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path, [](const json& reply) {
        // Version and keys are taken from one reply, so the caller gets a matching pair. Two
        // separate requests could straddle a key change and combine an old version with new keys.
        return std::pair{requiredInteger(reply, "keyVersion"), requiredList<WrappedKey>(reply, "keys")};
    });
}

// Each key is written by the WrappedKey conversion in TeamRows.cpp, which leaves out an absent
// userId. Each key also carries its own version, so the body has no common one.
void TarnuAPI::putTeamKeys(const std::vector<WrappedKey>& keys, const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/keys";
    decodeWith(authorizedRaw("PUT", path, json{{"keys", keys}}, std::move(stop)), path,
               [](const json& reply) { return requiredInteger(reply, "stored"); });
}

// ---- Invitations and approvals -----------------------------------------------------

TarnuAPI::InviteRow TarnuAPI::createTeamInvite(const std::string& workspace, const std::string& email,
                                               TeamWorkspace::Role role, ByteView sealedKeys,
                                               const std::string& accessHash, std::int64_t keyVersion,
                                               std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/invites";
    // The invite key itself never leaves this computer: only what it sealed
    // and the hash of its access secret.
    json body{{"email", email},
              {"role", role},
              {"sealedKeys", base64Encode(sealedKeys)},
              {"accessHash", accessHash},
              {"keyVersion", keyVersion}};
    // The reply wraps the invitation in "invite", as the resend reply does, so both kinds of
    // creation and the resend share inviteOf.
    return inviteOf(authorizedRaw("POST", path, body, std::move(stop)), path);
}

// Uses the same address as createTeamInvite. This body names its kind and carries no sealed keys,
// access hash or key version; the other carries those three and names no kind, which fits
// InviteRow::invite reading a missing kind as a link.
TarnuAPI::InviteRow TarnuAPI::createTeamEmailInvite(const std::string& workspace, const std::string& email,
                                                    TeamWorkspace::Role role, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/invites";
    json body{{"email", email}, {"role", role}, {"kind", "email"}};
    return inviteOf(authorizedRaw("POST", path, body, std::move(stop)), path);
}

TarnuAPI::InviteRow TarnuAPI::resendTeamInvite(const std::string& inviteId, const std::string& workspace,
                                               std::stop_token stop) {
    const std::string path = invitePath(workspace, inviteId) + "/resend";
    // The request has no body, since the path already identifies the invitation. The returned row
    // replaces what the caller knew, as its expiry or sending time may differ.
    return inviteOf(authorizedRaw("POST", path, std::nullopt, std::move(stop)), path);
}

std::vector<TarnuAPI::InviteRow> TarnuAPI::teamInvites(const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/invites";
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path,
                      [](const json& reply) { return requiredList<InviteRow>(reply, "invites"); });
}

void TarnuAPI::revokeTeamInvite(const std::string& inviteId, const std::string& workspace, std::stop_token stop) {
    const std::string path = invitePath(workspace, inviteId);
    decodeWith(authorizedRaw("DELETE", path, std::nullopt, std::move(stop)), path,
               [](const json& reply) { return requiredBool(reply, "revoked"); });
}

// Rows are returned as received. The size of their keys is first checked by ApprovalRow::approval,
// so a listed row may still turn out to be unusable there.
std::vector<TarnuAPI::ApprovalRow> TarnuAPI::teamApprovals(const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/approvals";
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path,
                      [](const json& reply) { return requiredList<ApprovalRow>(reply, "approvals"); });
}

// The address is the one postInviteNonce extends with "/nonce": an approval is identified by its
// team and user, not by the invitation behind it.
void TarnuAPI::declineTeamMember(const std::string& userId, const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/approvals/" + percentEncodePathSegment(userId);
    decodeWith(authorizedRaw("DELETE", path, std::nullopt, std::move(stop)), path,
               [](const json& reply) { return requiredBool(reply, "declined"); });
}

// Goes through anonymous instead of authorized, so a person can look at an invitation before
// signing in.
TarnuAPI::InviteInfo TarnuAPI::inviteInfo(const std::string& inviteId, std::stop_token stop) {
    return anonymous<InviteInfo>("GET", "/v1/invites/" + percentEncodePathSegment(inviteId) + "/info", std::move(stop));
}

// The body takes one of three forms. Access wins when both arguments are given, a commitment is
// used when it comes alone, and with neither an empty object is sent.
TarnuAPI::Accepted TarnuAPI::acceptInvite(const std::string& inviteId, const std::optional<Bytes>& access,
                                          const std::optional<InviteCommitment>& commit, std::stop_token stop) {
    // A default-constructed json is null; starting from an object makes the body "{}" when neither
    // branch adds a field.
    json body = json::object();
    if (access) {
        // This field uses the URL form of base64, while the commitment below uses the standard
        // one. The alphabets differ in two characters, so swapping the encoders would change the
        // text for some bytes.
        body["access"] = base64URL(*access);
    } else if (commit) {
        body["commit"] = base64Encode(commit->commit);
        body["x25519"] = base64Encode(commit->x25519);
        body["ed25519"] = base64Encode(commit->ed25519);
    }
    // The result may hold a team, keys, a waiting notice or a log page, each optional, so the
    // caller has to look at what is present instead of assuming it has joined.
    return authorized<Accepted>("POST", "/v1/invites/" + percentEncodePathSegment(inviteId) + "/accept", body,
                                std::move(stop));
}

}  // namespace tarnu
