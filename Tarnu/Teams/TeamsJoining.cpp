// Joining a team with an invite link: the link that waits to be joined, the
// invite's details, the six-digit code of an e-mailed invite, and the joins
// that wait for an admin, kept in the shared defaults so that a wait
// survives a restart and tried again on every team poll.
//
// An invite link may carry the invite key in its fragment. The key never
// reaches the shared defaults (another program of the person, or a backup,
// could read it there) and no link reaches a log: a waiting join stores its
// link without the fragment, and this run of the program remembers the key
// in memory for as long as the join waits.

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu {
namespace {

constexpr std::string_view waitingKey = "waitingJoins";

std::string withoutFragment(const std::string& url) { return url.substr(0, url.find('#')); }

// What ends a join that waits: the service no longer holds its invitation
// (an admin declined the join, which ends it, or withdrew it) or it expired.
// Nothing for any other refusal, which is asked again at the next poll.
std::optional<std::string> endedJoin(const TarnuAPI::ServiceError& refusal, const std::string& team) {
    if (refusal.isRefused(404, "not_found")) return TeamRules::joinDeclinedText(team);
    if (refusal.isRefused(410, "expired")) return TeamRules::joinExpiredText(team);
    return std::nullopt;
}

// The canonical form of a link the service may be asked about: one of the
// service's invite links, naming the invite it says it names. Anything else
// (another host, plain http, a fragment that is not an invite key) is refused
// here, before any request.
std::string checkedURL(const TeamRules::InviteLink& link, const TeamRules::ServiceHosts& hosts) {
    auto parsed = TeamRules::inviteLinkFrom(link.url, hosts);
    if (!parsed || parsed->id != link.id) throw TeamError::badLink();
    return parsed->url;
}

nlohmann::json encoded(const TeamsModel::WaitingJoin& join) {
    TeamRules::InviteLink link = join.link;
    link.url = withoutFragment(link.url);
    nlohmann::json json{{"link", link}, {"workspace", join.workspace}, {"invitedBy", join.invitedBy}};
    if (join.teamsBefore) json["teamsBefore"] = *join.teamsBefore;
    return json;
}

// Every key but "teamsBefore" is required; a list stored before it was kept
// reads without it.
TeamsModel::WaitingJoin decoded(const nlohmann::json& json) {
    TeamsModel::WaitingJoin join;
    join.link = json.at("link").get<TeamRules::InviteLink>();
    join.workspace = json.at("workspace").get<std::string>();
    join.invitedBy = json.at("invitedBy").get<std::string>();
    if (auto before = json.find("teamsBefore"); before != json.end() && !before->is_null())
        join.teamsBefore = before->get<std::vector<std::string>>();
    return join;
}

std::vector<std::string> idsOf(const std::vector<TeamWorkspace>& teams) {
    std::vector<std::string> ids;
    for (const auto& team : teams) ids.push_back(team.id);
    return ids;
}

}  // namespace

// ---- The pending join and the waiting list -------------------------------------

void TeamsModel::setPendingJoin(std::optional<TeamRules::InviteLink> link) {
    if (link == pendingJoin_) return;
    pendingJoin_ = std::move(link);
    emit pendingJoinChanged();
}

void TeamsModel::setJustJoined(std::optional<std::string> name) {
    if (name == justJoined_) return;
    justJoined_ = std::move(name);
    emit justJoinedChanged();
}

void TeamsModel::setPreviewWaiting(std::optional<std::vector<WaitingJoin>> list) {
    if (list == previewWaiting_) return;
    previewWaiting_ = std::move(list);
    emit previewWaitingChanged();
}

std::vector<TeamsModel::WaitingJoin> TeamsModel::waitingJoins() const {
    if (previewWaiting_) return *previewWaiting_;
    try {
        auto stored = defaults_.getValue(waitingKey);
        if (!stored || !stored->is_array()) return {};
        std::vector<WaitingJoin> list;
        for (const auto& element : *stored) list.push_back(decoded(element));
        return list;
    } catch (const std::exception&) {
        // One element that does not decode makes the whole value unreadable.
        return {};
    }
}

void TeamsModel::setWaitingJoins(const std::vector<WaitingJoin>& list) {
    if (previewWaiting_) {
        setPreviewWaiting(list);
    } else {
        auto json = nlohmann::json::array();
        for (const auto& join : list) json.push_back(encoded(join));
        try {
            defaults_.setValue(waitingKey, json);
        } catch (const std::exception&) {
            // The defaults file cannot be written: the list in it stays.
        }
    }
    emit waitingJoinsChanged();
}

std::string TeamsModel::acceptedURL(const TeamRules::InviteLink& link) const {
    auto key = inviteKeys_.find(link.id);
    return key != inviteKeys_.end() ? key->second : link.url;
}

void TeamsModel::removeWaiting(const std::string& linkID) {
    auto list = waitingJoins();
    std::erase_if(list, [&](const WaitingJoin& each) { return each.link.id == linkID; });
    setWaitingJoins(list);
    inviteKeys_.erase(linkID);
}

void TeamsModel::hideWaitingJoin(const WaitingJoin& join) { removeWaiting(join.link.id); }

// ---- Invite details and e-mail codes ------------------------------------------------

void TeamsModel::inviteInfo(const TeamRules::InviteLink& link, InviteInfoDone done) {
    if (!done) done = [](std::optional<TeamService::InviteInfo>, std::exception_ptr) {};
    auto service = service_;
    if (!service) {
        done(std::nullopt, std::make_exception_ptr(TeamsError()));
        return;
    }
    onWorker(
        [service, link, hosts = places_.hosts, done]() -> Then {
            auto info = service->inviteInfo(checkedURL(link, hosts));
            return [info, done] { done(info, nullptr); };
        },
        [done](std::exception_ptr error) { done(std::nullopt, error); });
}

void TeamsModel::loadEmailCode(const TeamRules::InviteLink& link, Completion done) {
    if (!done) done = [] {};
    auto service = service_;
    if (!service) {
        done();
        return;
    }
    const bool wantFingerprint = !myKeyFingerprint_;
    onWorker(
        [service, link, hosts = places_.hosts, wantFingerprint, this, done]() -> Then {
            std::optional<std::string> code;
            try {
                auto step = service->emailCode(checkedURL(link, hosts));
                if (step.kind == EmailCodeStep::Kind::code) code = step.code;
            } catch (...) {
                // Any step but a code, and any failure, changes nothing.
            }
            auto production = std::dynamic_pointer_cast<TarnuTeamService>(service);
            const bool fingerprintAsked = wantFingerprint && production;
            std::optional<std::string> fingerprint;
            if (fingerprintAsked) {
                try {
                    fingerprint = production->identityKey(false).fingerprint();
                } catch (...) {
                }
            }
            return [this, id = link.id, code, fingerprintAsked, fingerprint, done] {
                if (code) {
                    emailCodes_[id] = *code;
                    emit emailCodesChanged();
                }
                if (fingerprintAsked && fingerprint != myKeyFingerprint_) {
                    myKeyFingerprint_ = fingerprint;
                    emit myKeyFingerprintChanged();
                }
                done();
            };
        },
        [done](std::exception_ptr) { done(); });
}

// ---- Joining ------------------------------------------------------------------------

void TeamsModel::join(const TeamRules::InviteLink& link, Result<TeamJoin> done) {
    struct Joining {
        TeamJoin join;
        std::string url;
        // The person's teams as the wait began; nothing when they could
        // not be listed.
        std::optional<std::vector<std::string>> teams;
    };
    act<Joining>(
        [link, hosts = places_.hosts](TeamService& service) {
            Joining made;
            made.url = checkedURL(link, hosts);
            made.join = service.accept(made.url);
            if (std::holds_alternative<TeamJoin::Waiting>(made.join.outcome)) {
                // Only a team the person did not have yet may later end the
                // wait by its name.
                try {
                    made.teams = idsOf(service.workspaces());
                } catch (...) {
                }
            }
            return made;
        },
        [this, link](const Joining& made, Completion then) {
            setPendingJoin(std::nullopt);
            if (const auto* waiting = std::get_if<TeamJoin::Waiting>(&made.join.outcome)) {
                auto list = waitingJoins();
                const bool known =
                    std::any_of(list.begin(), list.end(), [&](const WaitingJoin& w) { return w.link.id == link.id; });
                if (!known) {
                    WaitingJoin entry{link, waiting->workspace, waiting->invitedBy,
                                      made.teams ? made.teams : std::optional(idsOf(workspaces_))};
                    entry.link.url = made.url;
                    list.push_back(std::move(entry));
                    setWaitingJoins(list);
                }
                if (made.url.find('#') != std::string::npos) inviteKeys_[link.id] = made.url;
                then();
                return;
            }
            const TeamWorkspace team = std::get<TeamJoin::Joined>(made.join.outcome).team;
            removeWaiting(link.id);
            refresh([this, team, then] {
                setSelectedWorkspace(team.id);
                drives(team).refresh(then);
            });
        },
        [done](std::optional<Joining> made) {
            if (done) done(made ? std::optional(made->join) : std::nullopt);
        });
}

// ---- The periodic check of waiting joins ------------------------------------------

void TeamsModel::checkWaitingJoins(Completion done) {
    if (!done) done = [] {};
    if (!service_) {
        done();
        return;
    }
    auto snapshot = std::make_shared<const std::vector<WaitingJoin>>(waitingJoins());
    checkWaitingFrom(std::move(snapshot), 0, std::move(done));
}

void TeamsModel::checkWaitingFrom(std::shared_ptr<const std::vector<WaitingJoin>> snapshot, std::size_t index,
                                  Completion done) {
    auto service = service_;
    if (index >= snapshot->size() || !service) {
        done();
        return;
    }
    const WaitingJoin entry = (*snapshot)[index];
    auto next = [this, snapshot, index, done] { checkWaitingFrom(snapshot, index + 1, done); };
    // A stored entry is outside input: one that is not an invite link of the
    // service is never sent anywhere.
    std::string url;
    try {
        TeamRules::InviteLink link = entry.link;
        link.url = acceptedURL(entry.link);
        url = checkedURL(link, places_.hosts);
    } catch (const std::exception&) {
        next();
        return;
    }
    onWorker(
        [service, entry, url, this, next]() -> Then {
            std::optional<TeamWorkspace> joined;
            bool waiting = false;
            // The service no longer holds the invitation: an admin declined
            // the join (which ends the invitation) or withdrew it, or it
            // expired. Asking again can never let the person in.
            std::optional<std::string> ended;
            try {
                auto answer = service->accept(url);
                if (const auto* made = std::get_if<TeamJoin::Joined>(&answer.outcome))
                    joined = made->team;
                else
                    waiting = true;
            } catch (const TarnuAPI::ServiceError& refusal) {
                ended = endedJoin(refusal, entry.workspace);
            } catch (const TeamError& gone) {
                // The invite is over; the service's answer inside says how.
                if (gone.kind() == TeamError::Case::inviteGone) {
                    try {
                        std::rethrow_if_nested(gone);
                    } catch (const TarnuAPI::ServiceError& refusal) {
                        ended = endedJoin(refusal, entry.workspace);
                    } catch (...) {
                    }
                }
            } catch (...) {
                // Not shown: the entry is tried again on the next poll.
            }
            if (!joined && !waiting) {
                // An admin may have added the person another way. A team of
                // that name counts only when the person did not have it as
                // the wait began.
                try {
                    for (const auto& team : service->workspaces()) {
                        if (team.name != entry.workspace) continue;
                        if (entry.teamsBefore && std::find(entry.teamsBefore->begin(), entry.teamsBefore->end(),
                                                           team.id) != entry.teamsBefore->end())
                            continue;
                        joined = team;
                        break;
                    }
                } catch (...) {
                }
            }
            std::optional<std::string> code;
            if (waiting) {
                try {
                    auto step = service->emailCode(url);
                    if (step.kind == EmailCodeStep::Kind::code) code = step.code;
                } catch (...) {
                }
            }
            return [this, entry, id = entry.link.id, joined, ended, code, next] {
                if (code) {
                    emailCodes_[id] = *code;
                    emit emailCodesChanged();
                }
                if (!joined && ended) {
                    // Said once, here and in a notice; the join stops asking.
                    removeWaiting(id);
                    if (emailCodes_.erase(id)) emit emailCodesChanged();
                    setLastError(*ended);
                    notices_->postJoinEnded(entry.workspace, *ended);
                    next();
                    return;
                }
                if (!joined) {
                    next();
                    return;
                }
                removeWaiting(id);
                finishJoin(*joined, next);
            };
        },
        [next](std::exception_ptr) { next(); });
}

void TeamsModel::finishJoin(const TeamWorkspace& team, Completion done) {
    refresh([this, team, done] {
        const TeamWorkspace* listed = findTeam(team.id);
        const TeamWorkspace fresh = listed ? *listed : team;
        drives(fresh).refresh([this, fresh, done] {
            setJustJoined(fresh.name);
            notices_->postJoined(fresh);
            done();
        });
    });
}

}  // namespace tarnu
