// The signed log, head, abandon and invite-code endpoints. Signed objects
// pass through untouched; the callers verify them.

#include <fmt/format.h>

#include "TarnuCore/Service/EndpointSupport.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

using nlohmann::json;
using namespace ServiceJSON;
using endpoint::decodeWith;
using endpoint::workspacePath;

namespace {

// The drive passes through lowerDriveText before it is escaped, and every drive path in this file
// is built here, so one drive gets the same spelling in its log and pending addresses. A drive
// "a/b" stays a single segment, "a%2Fb".
std::string driveLogPath(const std::string& workspace, const std::string& drive) {
    return workspacePath(workspace) + "/drives/" + percentEncodePathSegment(endpoint::lowerDriveText(drive));
}

// Presence decides the address: no drive gives the team's own ".../pending", and drive "d1" gives
// ".../drives/d1/pending". An empty string still counts as a drive. Reading and writing both come
// here, so they cannot drift apart.
std::string pendingPath(const std::string& workspace, const std::optional<std::string>& drive) {
    return (drive ? driveLogPath(workspace, *drive) : workspacePath(workspace)) + "/pending";
}

// Both append calls end here. The head sits under a "head" key instead of being the whole reply,
// which is why they fetch the raw body and unwrap it rather than name a type to authorized.
api::ServiceHead headOf(const std::string& body, std::string_view path) {
    return decodeWith(body, path, [](const json& reply) { return required(reply, "head").get<api::ServiceHead>(); });
}

api::InviteCode codeOf(const std::string& body, std::string_view path) {
    return decodeWith(body, path, [](const json& reply) { return required(reply, "code").get<api::InviteCode>(); });
}

}  // namespace

// The page is the whole reply, so authorized can decode it directly. The position travels in the
// query: after 41 asks for "/log?after=41".
TarnuAPI::LogPage TarnuAPI::teamLog(const std::string& workspace, std::int64_t after, std::stop_token stop) {
    return authorized<LogPage>("GET", fmt::format("{}/log?after={}", workspacePath(workspace), after), std::nullopt,
                               std::move(stop));
}

TarnuAPI::ServiceHead TarnuAPI::appendTeamLog(const std::string& workspace, const LogObject& entry,
                                              std::stop_token stop) {
    // The path serves twice, for the request and for decoding the reply. headOf takes it as a
    // string_view, so the string has to stay alive until decoding is done.
    const std::string path = workspacePath(workspace) + "/log";
    return headOf(authorizedRaw("POST", path, json(StoredEntry::from(entry)), std::move(stop)), path);
}

TarnuAPI::LogPage TarnuAPI::driveLog(const std::string& workspace, const std::string& drive, std::int64_t after,
                                     std::stop_token stop) {
    return authorized<LogPage>("GET", fmt::format("{}/log?after={}", driveLogPath(workspace, drive), after),
                               std::nullopt, std::move(stop));
}

TarnuAPI::ServiceHead TarnuAPI::appendDriveLog(const std::string& workspace, const std::string& drive,
                                               const LogObject& entry, std::stop_token stop) {
    const std::string path = driveLogPath(workspace, drive) + "/log";
    return headOf(authorizedRaw("POST", path, json(StoredEntry::from(entry)), std::move(stop)), path);
}

TarnuAPI::PendingReply TarnuAPI::pending(const std::string& workspace, const std::optional<std::string>& drive,
                                         std::stop_token stop) {
    return authorized<PendingReply>("GET", pendingPath(workspace, drive), std::nullopt, std::move(stop));
}

// The identifier is raw bytes and goes out as base64, while the wraps are written by their own
// JSON conversion. The service's "stored" count is read to check the form of the reply and then
// dropped; it is not compared with the number of keys sent.
void TarnuAPI::putPending(const std::string& workspace, const std::optional<std::string>& drive, ByteView pendingId,
                          const std::vector<PendingWrap>& keys, std::stop_token stop) {
    const std::string path = pendingPath(workspace, drive);
    json body{{"pendingId", base64Encode(pendingId)}, {"keys", keys}};
    decodeWith(authorizedRaw("PUT", path, body, std::move(stop)), path,
               [](const json& reply) { return requiredInteger(reply, "stored"); });
}

std::vector<TarnuAPI::HeadRow> TarnuAPI::heads(const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/heads";
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path,
                      [](const json& reply) { return requiredList<HeadRow>(reply, "heads"); });
}

// Posts to the address that heads reads. The entry is the whole body, as in the append calls, but
// the reply carries a "stored" flag and no head, so headOf does not fit here.
void TarnuAPI::putHead(const std::string& workspace, const LogObject& head, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/heads";
    decodeWith(authorizedRaw("POST", path, json(StoredEntry::from(head)), std::move(stop)), path,
               [](const json& reply) { return requiredBool(reply, "stored"); });
}

// No record is an ordinary answer and comes back as nullopt, so a caller must tell it apart from a
// failed call, which does not return a value.
std::optional<LogObject> TarnuAPI::abandon(const std::string& workspace, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/abandon";
    return decodeWith(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path,
                      [](const json& reply) -> std::optional<LogObject> {
                          // This points into the parsed reply, so the record is turned into an
                          // object of its own before the lambda ends.
                          const json* record = optional(reply, "abandon");
                          if (!record) return std::nullopt;
                          return record->get<StoredEntry>().object();
                      });
}

void TarnuAPI::postAbandon(const std::string& workspace, const LogObject& record, std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/abandon";
    decodeWith(authorizedRaw("POST", path, json(StoredEntry::from(record)), std::move(stop)), path,
               [](const json& reply) { return requiredBool(reply, "abandoned"); });
}

// Addressed by team and user, unlike the two calls below, which know just the invitation. The user
// identifier is escaped before "/nonce" is appended, so that last slash stays a real separator.
TarnuAPI::InviteCode TarnuAPI::postInviteNonce(const std::string& workspace, const std::string& userId, ByteView nonceA,
                                               std::stop_token stop) {
    const std::string path = workspacePath(workspace) + "/approvals/" + percentEncodePathSegment(userId) + "/nonce";
    return codeOf(authorizedRaw("POST", path, json{{"nonceA", base64Encode(nonceA)}}, std::move(stop)), path);
}

TarnuAPI::InviteCode TarnuAPI::inviteCode(const std::string& inviteId, std::stop_token stop) {
    const std::string path = "/v1/invites/" + percentEncodePathSegment(inviteId) + "/code";
    return codeOf(authorizedRaw("GET", path, std::nullopt, std::move(stop)), path);
}

// Sends the other nonce, nonceJ, and gets the code record back in the same form as postInviteNonce
// and inviteCode, so a caller can handle all three replies alike.
TarnuAPI::InviteCode TarnuAPI::revealInviteNonce(const std::string& inviteId, ByteView nonceJ, std::stop_token stop) {
    const std::string path = "/v1/invites/" + percentEncodePathSegment(inviteId) + "/reveal";
    return codeOf(authorizedRaw("POST", path, json{{"nonceJ", base64Encode(nonceJ)}}, std::move(stop)), path);
}

}  // namespace tarnu
