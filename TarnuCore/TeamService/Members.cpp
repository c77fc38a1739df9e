// Listing a team's members, changing roles, removing members and leaving.
// The verified signed log is the authority: every change is a signed entry
// written on a freshly verified context, restricted drives' entries first,
// and a change that loses a race with another writer is rebuilt and tried
// again.

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/RemovalInvites.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

Date fromSeconds(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

// The first row of each user id: a page of a thousand members is matched in
// one pass, not one search per member.
std::unordered_map<std::string_view, const api::MemberRow*> rowIndex(const std::vector<api::MemberRow>& rows) {
    std::unordered_map<std::string_view, const api::MemberRow*> index;
    index.reserve(rows.size());
    for (const api::MemberRow& row : rows) index.try_emplace(row.userId, &row);
    return index;
}

TeamMember signedMember(const std::string& id, const TeamState::Member& member, const api::MemberRow* row,
                        std::int64_t stateAt) {
    TeamMember out;
    out.id = id;
    out.email = member.email;
    out.role = workspaceRole(member.role);
    out.joinedAt = fromSeconds(row ? row->joinedAt : stateAt);
    out.keyFingerprint = IdentityKey::fingerprint(member.x25519, ByteView(member.ed25519));
    if (row) {
        out.olderTarnu = row->olderTarnu.value_or(false);
        out.trustsService = row->trustsService.value_or(false);
        out.name = row->name;
        out.photo = row->photo;
    }
    return out;
}

// For each member who joined with a link made for another address, that
// address: the join entry names the invite, the invite entry its address.
std::unordered_map<std::string, std::string> invitesOfOthers(const TeamLog& log) {
    std::unordered_map<std::string, std::string> invited, used;
    for (const auto& entry : log.entries()) {
        if (const auto* invite = std::get_if<TeamOp::Invite>(&entry.content.op.payload)) {
            invited[invite->inviteId] = invite->email;
        } else if (const auto* join = std::get_if<TeamOp::Join>(&entry.content.op.payload)) {
            auto found = invited.find(join->inviteId);
            if (found != invited.end() && !sameEmailAddress(found->second, join->person.email))
                used[join->person.userId] = found->second;
            else
                used.erase(join->person.userId);
        }
    }
    return used;
}

// A member of a team without signed history: the row, with keys from the
// sealed member list where it has usable ones.
TeamMember rowMember(const api::MemberRow& row, const std::optional<MemberList>& list) {
    TeamMember out;
    out.id = row.userId;
    std::optional<MemberList::Entry> entry;
    if (list) entry = list->entry(row.userId);
    out.email = row.email ? *row.email : (entry ? entry->email : std::string());
    out.role = row.role;
    out.joinedAt = fromSeconds(row.joinedAt);
    if (entry) {
        auto publicKey = base64Decode(entry->publicKey);
        if (publicKey && publicKey->size() == 32) {
            std::optional<Bytes> signing;
            if (entry->signingKey) signing = base64Decode(*entry->signingKey);
            if (signing && signing->size() != 32) signing.reset();
            out.keyFingerprint = signing ? IdentityKey::fingerprint(*publicKey, ByteView(*signing))
                                         : IdentityKey::fingerprint(*publicKey, std::nullopt);
        }
    }
    out.olderTarnu = row.olderTarnu.value_or(false);
    out.trustsService = row.trustsService.value_or(false);
    out.name = row.name;
    out.photo = row.photo;
    return out;
}

// The context's restricted drives in the order every computer visits them:
// ascending by the lower-case access id.
std::vector<const DriveView*> drivesInOrder(const TeamContext& context) {
    std::vector<std::pair<std::string, const DriveView*>> named;
    for (const auto& [access, view] : context.drives) named.emplace_back(access.lowercased(), &view);
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const DriveView*> ordered;
    for (const auto& each : named) ordered.push_back(each.second);
    return ordered;
}

bool manages(TeamWorkspace::Role role) {
    return role == TeamWorkspace::Role::owner || role == TeamWorkspace::Role::admin;
}

// The verified view an attempt may write on.
const TeamView& writableView(const TeamContext& context, const TeamWorkspace& team) {
    if (!context.view) throw TeamError::notSigned(team.name);
    if (context.view->log.failure() || context.view->conflict) throw TeamError::serviceTrouble(team.name);
    return *context.view;
}

}  // namespace

std::vector<TeamMember> TarnuTeamService::members(const TeamWorkspace& team, std::stop_token stop) {
    std::vector<api::MemberRow> rows;
    try {
        rows = api_->teamMembers(team.id, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Listed without the display facts the rows add.
    }

    std::optional<TeamView> view;
    bool nothingVerified = false;
    try {
        view = teamLog(team, stop);
    } catch (const TeamError& error) {
        // A served log whose very first entry fails has no state to list
        // from; the screens still get the service's rows (without keys, which
        // nothing verified vouches for). Any other trouble is the caller's.
        if (error.kind() != TeamError::Case::serviceTrouble) throw;
        const ServedLog served = readTeamLog(team.id, stop);
        if (served.served == 0 || !served.log.states().empty()) throw;
        nothingVerified = true;
    }
    std::vector<TeamMember> out;
    if (view && !view->log.states().empty()) {
        const TeamState& state = view->log.states().back();
        const auto index = rowIndex(rows);
        const auto others = invitesOfOthers(view->log);
        out.reserve(state.members.size());
        for (const auto& [id, member] : state.members) {
            auto row = index.find(id);
            out.push_back(signedMember(id, member, row == index.end() ? nullptr : row->second, state.at));
            if (auto other = others.find(id); other != others.end()) out.back().joinedWithInviteFor = other->second;
        }
        std::sort(out.begin(), out.end(), [](const TeamMember& a, const TeamMember& b) {
            if (a.joinedAt != b.joinedAt) return a.joinedAt < b.joinedAt;
            return a.id < b.id;
        });
        return out;
    }

    // No signed history, or a log whose very first entry failed: the rows,
    // in the service's order. Only a team without signed history may take
    // keys from the sealed member list; a log that verified nothing vouches
    // for no key.
    std::optional<MemberList> list;
    if (!view && !nothingVerified) {
        try {
            list = open(team, stop).memberList();
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    out.reserve(rows.size());
    for (const api::MemberRow& row : rows) out.push_back(rowMember(row, list));
    return out;
}

namespace {

// Runs `attempt` on fresh contexts until one ends without LogMoved; the
// fifth LogMoved gives serviceTrouble with the team's name.
template <class Attempt>
auto memberChange(TarnuTeamService& service, const TeamWorkspace& team, std::stop_token stop, const Attempt& attempt) {
    for (int tries = 1;; ++tries) {
        const TeamContext context = service.context(team, stop);
        try {
            return attempt(context);
        } catch (const LogMoved&) {
            if (tries >= teamWriteAttempts) throw TeamError::serviceTrouble(team.name);
        }
    }
}

}  // namespace

void TarnuTeamService::setRole(TeamWorkspace::Role role, const TeamMember& member, const TeamWorkspace& team,
                               std::stop_token stop) {
    if (role == TeamWorkspace::Role::owner || member.role == TeamWorkspace::Role::owner) throw TeamError::ownerRole();

    // Whether the entry took admin away: that makes a key rotation due.
    const bool wasAdmin = memberChange(*this, team, stop, [&](const TeamContext& context) {
        const TeamView& view = writableView(context, team);
        const TeamState& state = view.headState(team.name);
        if (!manages(context.role)) throw LogRefusal(LogError::Case::notAuthorized);
        const TeamState::Member* current = state.members.find(member.id);
        if (!current) throw LogRefusal(LogError::Case::notMember);
        if (current->role == TeamRole::owner) throw TeamError::ownerRole();
        const TeamRole wanted = logTeamRole(role);
        if (current->role == wanted) return false;

        if (role == TeamWorkspace::Role::viewer) {
            for (const DriveView* drive : drivesInOrder(context)) {
                const DriveState* newest = drive->newest();
                if (!newest || drive->trouble) continue;
                const DriveRole* held = newest->people.find(member.id);
                if (!held || *held != DriveRole::editor) continue;
                appendDriveEntry(DriveOp{DriveOp::Role{member.id, DriveRole::viewer}}, *drive, view, context.identity,
                                 stop);
            }
        }
        const TeamLogEntry entry = nextTeamEntry(TeamOp{TeamOp::Role{member.id, wanted}}, view.log, signedInUser().id);
        const TeamView after = appendTeamEntry(signEntry(entry, context.identity), view, Anchoring::appended, stop);
        if (current->role == TeamRole::admin) pinDrives(drivesInOrder(context), view, after, context.identity, stop);
        return current->role == TeamRole::admin;
    });

    if (!wasAdmin) return;
    try {
        finishRotation(team, stop);
        finishDriveRotations(context(team, stop), stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // The role change stands; the refresh pass rotates later.
    }
}

namespace {

// Appends a removal of `userId` to every restricted drive that lists them;
// answers the drives it left alone.
std::vector<const DriveView*> removeFromDrives(TarnuTeamService& service, const TeamContext& context,
                                               const TeamView& view, const std::string& userId, std::stop_token stop) {
    std::vector<const DriveView*> untouched;
    for (const DriveView* drive : drivesInOrder(context)) {
        const DriveState* newest = drive->newest();
        if (!newest || drive->trouble || !newest->people.find(userId)) {
            untouched.push_back(drive);
            continue;
        }
        service.appendDriveEntry(DriveOp{DriveOp::Remove{userId}}, *drive, view, context.identity, stop);
    }
    return untouched;
}

// Withdraws at the service the invites a removal ended in the history, so
// that nobody is let in at the service's door either. Best effort: the
// replay already refuses every join through them.
void withdrawEnded(TarnuAPI& api, const std::vector<std::string>& ended, const TeamWorkspace& team,
                   std::stop_token stop) {
    for (const auto& inviteId : ended) {
        try {
            api.revokeTeamInvite(inviteId, team.id, stop);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

std::optional<TarnuTeamService::Rotation> TarnuTeamService::removing(const TeamMember& member,
                                                                     const TeamWorkspace& team, std::stop_token stop) {
    if (member.role == TeamWorkspace::Role::owner) throw TeamError::ownerRole();

    std::vector<std::string> ended;
    memberChange(*this, team, stop, [&](const TeamContext& context) {
        const TeamView& view = writableView(context, team);
        const TeamState& state = view.headState(team.name);
        if (!manages(context.role)) throw LogRefusal(LogError::Case::notAuthorized);
        if (!state.members.find(member.id)) return;
        if (state.owner == member.id) throw TeamError::ownerRole();
        // The removal written on each drive that lists them comes after
        // what they wrote there and vouches for it; the others are pinned.
        const auto untouched = removeFromDrives(*this, context, view, member.id, stop);
        const TeamLogEntry entry = nextTeamEntry(TeamOp{TeamOp::Remove{member.id}}, view.log, signedInUser().id);
        const TeamView after = appendTeamEntry(signEntry(entry, context.identity), view, Anchoring::appended, stop);
        pinDrives(untouched, view, after, context.identity, stop);
        ended = invitesEndedByRemoval(view.log.entries(), state, member.id);
    });
    withdrawEnded(*api_, ended, team, stop);

    std::optional<Rotation> rotation;
    try {
        rotation = finishRotation(team, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
    try {
        if (!rotation) finishRotation(team, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
    try {
        finishDriveRotations(context(team, stop), stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
    return rotation;
}

void TarnuTeamService::remove(const TeamMember& member, const TeamWorkspace& team, std::stop_token stop) {
    removing(member, team, stop);
}

void TarnuTeamService::leave(const TeamWorkspace& team, std::stop_token stop) {
    if (team.role == TeamWorkspace::Role::owner) throw TeamError::ownerRole();
    std::vector<std::string> ended;
    memberChange(*this, team, stop, [&](const TeamContext& context) {
        const TeamView& view = writableView(context, team);
        const TeamState& state = view.headState(team.name);
        if (state.owner == context.me.id) throw TeamError::ownerRole();
        removeFromDrives(*this, context, view, context.me.id, stop);
        const TeamLogEntry entry = nextTeamEntry(TeamOp{TeamOp::Remove{context.me.id}}, view.log, signedInUser().id);
        appendTeamEntry(signEntry(entry, context.identity), view, Anchoring::appended, stop);
        // Only an admin may withdraw invites at the service.
        if (manages(context.role)) ended = invitesEndedByRemoval(view.log.entries(), state, context.me.id);
    });
    withdrawEnded(*api_, ended, team, stop);
}

}  // namespace tarnu
