#include "TarnuCore/TeamService/EmailCodes.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamInviteLink.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/TrustCode.h"

namespace tarnu {

namespace {

// The folder and any missing parents, each made 0700: the files hold a
// nonce that only its owner may read.
void makeFolders(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return;
    if (folder.has_parent_path() && folder.parent_path() != folder) makeFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category());
}

std::optional<Bytes> field(const nlohmann::json& json, const char* key) {
    auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return base64Decode(found->get<std::string>());
}

std::optional<std::string> text(const nlohmann::json& json, const char* key) {
    auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::optional<JoinerCode> JoinerCode::read(const std::filesystem::path& file) {
    std::error_code error;
    auto bytes = readFile(file, error);
    if (!bytes) return std::nullopt;
    auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto nonceJ = field(json, "nonceJ");
    auto x25519 = field(json, "x25519");
    auto ed25519 = field(json, "ed25519");
    if (!nonceJ || !x25519 || !ed25519) return std::nullopt;
    return JoinerCode{std::move(*nonceJ), std::move(*x25519), std::move(*ed25519), field(json, "nonceA"),
                      text(json, "invite")};
}

void JoinerCode::save(const std::filesystem::path& file) const {
    makeFolders(file.parent_path());
    nlohmann::json json{
        {"nonceJ", base64Encode(nonceJ)}, {"x25519", base64Encode(x25519)}, {"ed25519", base64Encode(ed25519)}};
    if (nonceA) json["nonceA"] = base64Encode(*nonceA);
    if (inviteId) json["invite"] = *inviteId;
    const std::string text = json.dump();
    if (auto error = writeFileAtomically(file, Bytes(text.begin(), text.end()), 0600)) throw std::system_error(error);
}

std::optional<AdminCode> AdminCode::read(const std::filesystem::path& file) {
    std::error_code error;
    auto bytes = readFile(file, error);
    if (!bytes) return std::nullopt;
    auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto nonceA = field(json, "nonceA");
    if (!nonceA) return std::nullopt;
    return AdminCode{std::move(*nonceA), field(json, "commit"), field(json, "x25519"), field(json, "ed25519"),
                     text(json, "invite")};
}

void AdminCode::save(const std::filesystem::path& file) const {
    makeFolders(file.parent_path());
    nlohmann::json json{{"nonceA", base64Encode(nonceA)}};
    if (commit) json["commit"] = base64Encode(*commit);
    if (x25519) json["x25519"] = base64Encode(*x25519);
    if (ed25519) json["ed25519"] = base64Encode(*ed25519);
    if (inviteId) json["invite"] = *inviteId;
    const std::string text = json.dump();
    if (auto error = writeFileAtomically(file, Bytes(text.begin(), text.end()), 0600)) throw std::system_error(error);
}

std::filesystem::path codeFile(const std::filesystem::path& stateDirectory, std::string_view kind,
                               std::string_view inviteId) {
    std::string name(kind);
    name += '-';
    for (char c : inviteId)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            name += c;
    return stateDirectory / "invite-codes" / (name + ".json");
}

// ---- The exchange itself ----------------------------------------------------
//
// Each side's code rests on what it saved itself: the joiner on its own keys
// and nonce, the admin on the nonce it published and the commitment it first
// saw. The service only relays; a relay that changes keys, the commitment or
// a nonce on the way gives a code that does not match, or keyChanged.

namespace {

Bytes bytesOf(const SHA256Digest& digest) { return Bytes(digest.begin(), digest.end()); }

Bytes newNonce() {
    const SymmetricKey nonce = SymmetricKey::generate();
    return Bytes(nonce.bytes().begin(), nonce.bytes().end());
}

}  // namespace

EmailCodeStep TarnuTeamService::emailCode(const std::string& url, std::stop_token stop) {
    const TeamInviteLink link = TeamInviteLink::parse(url);
    if (link.key) throw TeamError::badLink();
    const IdentityKey identity = identityKey(false, stop);
    const auto saved = JoinerCode::read(codeFile(stateDirectory_, "join", link.id));
    if (!saved || saved->x25519 != identity.publicKey() || saved->ed25519 != identity.signingPublicKey())
        throw TeamError::badLink();
    // An exchange begun before codes named their invite can give no code an
    // admin's computer accepts: it is begun again with a new nonce and a
    // commitment bound to the invite, which the service takes as a new one.
    if (saved->inviteId != link.id) {
        acceptEmailed(link, identity, stop);
        return EmailCodeStep::waitingForAdmin();
    }

    const std::string trouble = "this invite";
    auto record = api_->inviteCode(link.id, stop).relayed();
    if (!record ||
        record->commit != bytesOf(TrustCodes::emailCommit(link.id, saved->x25519, saved->ed25519, saved->nonceJ)) ||
        record->x25519 != saved->x25519 || record->ed25519 != saved->ed25519)
        throw TeamError::serviceTrouble(trouble);
    if (!record->nonceA) return EmailCodeStep::waitingForAdmin();
    // Once this computer has chosen the admin nonce to reveal against, no
    // other is ever taken: a relay that answers the reveal with an error has
    // learnt the nonce, and could otherwise search an admin nonce of its own
    // that gives the admin's code.
    if (saved->nonceA && *saved->nonceA != *record->nonceA) throw TeamError::serviceTrouble(trouble);
    const Bytes nonceA = *record->nonceA;

    if (!record->nonceJ) {
        if (!saved->nonceA) {
            JoinerCode kept = *saved;
            kept.nonceA = nonceA;
            kept.save(codeFile(stateDirectory_, "join", link.id));
        }
        auto revealed = api_->revealInviteNonce(link.id, saved->nonceJ, stop).relayed();
        if (!revealed || revealed->nonceJ != saved->nonceJ || revealed->nonceA != nonceA)
            throw TeamError::serviceTrouble(trouble);
    } else if (*record->nonceJ != saved->nonceJ || !saved->nonceA) {
        // A nonce of this computer's out before it kept the admin nonce it
        // revealed against: no code can be shown for it.
        throw TeamError::serviceTrouble(trouble);
    }
    return EmailCodeStep::showing(TrustCodes::emailCode(link.id, saved->x25519, saved->ed25519, saved->nonceJ, nonceA));
}

std::vector<TeamApproval> TarnuTeamService::listedApprovals(const TeamWorkspace& team, std::stop_token stop) {
    std::vector<TeamApproval> out;
    for (const auto& row : api_->teamApprovals(team.id, stop))
        if (auto approval = row.approval()) out.push_back(std::move(*approval));
    return out;
}

TarnuTeamService::CodeState TarnuTeamService::codeState(const TeamApproval& approval, const TeamWorkspace& team,
                                                        std::stop_token stop) {
    std::optional<TeamApproval> fresh;
    for (auto& listed : listedApprovals(team, stop))
        if (listed.inviteId == approval.inviteId && listed.id == approval.id) {
            fresh = std::move(listed);
            break;
        }
    if (!fresh) throw TeamError::notFound(approval.email);
    if (!fresh->code) return {*fresh, EmailCodeStep::noCommit(), std::nullopt};

    const auto file = codeFile(stateDirectory_, "approve", fresh->inviteId);
    std::optional<AdminCode> saved = AdminCode::read(file);
    TeamApproval::Code record = *fresh->code;
    Bytes nonceA;
    // A record kept before codes named their invite holds a commitment
    // checked against none; unless its nonce is out already, the exchange
    // starts afresh (the joiner's computer begins its own again).
    if (saved && saved->inviteId != fresh->inviteId && !record.nonceA) saved.reset();

    if (record.nonceA) {
        if (!saved || saved->nonceA != *record.nonceA) return {*fresh, EmailCodeStep::startedElsewhere(), std::nullopt};
        nonceA = saved->nonceA;
    } else {
        nonceA = saved ? saved->nonceA : newNonce();
        // The commitment is saved before the nonce goes out, so that every
        // later relay is held against what this computer saw first.
        AdminCode written = saved && saved->commit
                                ? *saved
                                : AdminCode{nonceA, record.commit, record.x25519, record.ed25519, fresh->inviteId};
        written.save(file);
        std::optional<TeamApproval::Code> judged;
        try {
            judged = api_->postInviteNonce(team.id, fresh->id, nonceA, stop).relayed();
        } catch (const TarnuAPI::ServiceError& error) {
            if (!error.isRefused(409, "nonce_sent")) throw;
            for (auto& listed : listedApprovals(team, stop))
                if (listed.inviteId == fresh->inviteId) {
                    judged = listed.code;
                    break;
                }
        }
        if (judged) record = std::move(*judged);
        if (!record.nonceA || *record.nonceA != nonceA)
            return {*fresh, EmailCodeStep::startedElsewhere(), std::nullopt};
        saved = std::move(written);
    }

    if (saved->commit &&
        (saved->commit != record.commit || saved->x25519 != record.x25519 || saved->ed25519 != record.ed25519))
        throw TeamError::keyChanged(fresh->email);
    if (!record.nonceJ) return {*fresh, EmailCodeStep::waitingForJoiner(), nonceA};
    // The commitment names the invite the joiner's computer accepted: an
    // approval the service attached to another invite does not open it.
    if (bytesOf(TrustCodes::emailCommit(fresh->inviteId, record.x25519, record.ed25519, *record.nonceJ)) !=
        record.commit) {
        if (bytesOf(TrustCodes::unboundEmailCommit(record.x25519, record.ed25519, *record.nonceJ)) == record.commit) {
            // Begun by a Tarnu whose code names no invite: refused as an
            // older app's, and begun afresh once the person opens the invite again.
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
            throw TeamError::olderTarnu(fresh->email);
        }
        throw TeamError::keyChanged(fresh->email);
    }
    fresh->code = std::move(record);
    return {*fresh, EmailCodeStep::typeCode(), nonceA};
}

EmailCodeStep TarnuTeamService::codeStep(const TeamApproval& approval, const TeamWorkspace& team,
                                         std::stop_token stop) {
    return codeState(approval, team, stop).step;
}

}  // namespace tarnu
