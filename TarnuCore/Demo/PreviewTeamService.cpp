/*
 * Keeps demo teams in memory and opens them as workspaces. A seeded team goes into teams_ under
 * its id and that id into order_, and a lookup needs both. Lookups hand out a copy made under
 * mutex_, which storeTeam puts back whole after a change. Opening a team takes such a copy, lets
 * go of the mutex and then builds the workspace from copied keys, which are wiped on the way out.
 */
#include "TarnuCore/Demo/PreviewTeamService.h"

#include <algorithm>

#include "TarnuCore/Teams/ReadOnlyObjectStore.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/Teams/Base64URL.h"

namespace tarnu {

namespace {

Bytes keyBytes(const SymmetricKey& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

// The key copies handed to a workspace, wiped once it holds its own.
struct KeyCopies {
    std::map<std::int64_t, Bytes> team;
    std::map<UUID, std::map<std::int64_t, Bytes>> drives;

    KeyCopies() = default;
    KeyCopies(const KeyCopies&) = delete;
    KeyCopies& operator=(const KeyCopies&) = delete;
    // Runs when `open` throws as well as when it returns, which is why the wiping sits in a
    // destructor.
    ~KeyCopies() {
        for (auto& [version, bytes] : team) wipe(bytes);
        for (auto& [access, versions] : drives)
            for (auto& [version, bytes] : versions) wipe(bytes);
    }
};

}  // namespace

PreviewTeamService::PreviewTeamService(Me me) : PreviewTeamService(std::move(me), Options{}) {}

PreviewTeamService::PreviewTeamService(Me me, Options options)
    : me_(std::move(me)), options_([&] {
          // options_ is const, so a missing clock must be filled in before the move; `now` follows
          // the pointer without a check.
          if (!options.clock) options.clock = Clock::system();
          return std::move(options);
      }()) {}

Date PreviewTeamService::now() const { return options_.clock->date(); }

std::string PreviewTeamService::newID() { return base64URL(SecureRandom::bytes(16)); }

std::string PreviewTeamService::inviteLink(const std::string& id, const std::optional<Bytes>& secret) const {
    std::string link = "https://" + options_.webHost + "/i/" + id;
    // The secret goes after the #, the part of a URL that browsers do not send to the host.
    if (secret) link += "#" + base64URL(*secret);
    return link;
}

// A team in teams_ but not in order_ is hidden and answers notFound like an unknown one. Takes no
// lock itself: std::mutex is not recursive, so code already holding it must use this and not
// `team`. The result is a copy, but its store pointer still leads to the same MemoryObjectStore.
PreviewTeamService::Team PreviewTeamService::lookupLocked(const TeamWorkspace& ws, bool managing) const {
    auto found = teams_.find(ws.id);
    if (found == teams_.end() || std::find(order_.begin(), order_.end(), ws.id) == order_.end())
        throw TeamError::notFound(ws.name);
    // The stored role decides; the caller's value may be stale or made up.
    if (managing && !canManage(found->second.ws.role)) throw Failure("Only the team's owner and admins can do that.");
    return found->second;
}

PreviewTeamService::Team PreviewTeamService::team(const TeamWorkspace& ws, bool managing) const {
    std::lock_guard lock(mutex_);
    return lookupLocked(ws, managing);
}

void PreviewTeamService::storeTeam(const Team& team) {
    std::lock_guard lock(mutex_);
    teams_.insert_or_assign(team.ws.id, team);
}

PreviewTeamService::Team PreviewTeamService::newTeam(TeamWorkspace ws, std::vector<TeamMember> members) const {
    Team team;
    team.ws = std::move(ws);
    team.members = std::move(members);
    team.store = std::make_shared<MemoryObjectStore>();
    team.keys.emplace(1, SymmetricKey::generate());
    return team;
}

TeamWorkspace PreviewTeamService::seed(const std::string& name, TeamWorkspace::Role role, const std::string& ownerEmail,
                                       const std::vector<TeamMember>& members) {
    TeamWorkspace ws{
        .id = newID(),
        .name = name,
        .role = role,
        .keyVersion = 1,
        .memberCount = std::int64_t(members.size()),
        .ownerEmail = ownerEmail,
        .handover = std::nullopt,
    };
    Team team = newTeam(ws, members);
    // Both containers change under one lock, so no lookup can find the team half added.
    std::lock_guard lock(mutex_);
    teams_.emplace(ws.id, std::move(team));
    order_.push_back(ws.id);
    return ws;
}

Workspace PreviewTeamService::open(const TeamWorkspace& ws) {
    const Team stored = team(ws, false);
    std::shared_ptr<ObjectStore> store = stored.store;
    if (stored.ws.role == TeamWorkspace::Role::viewer)
        store = std::make_shared<ReadOnlyObjectStore>(std::move(store), ws.name);

    // The demo user holds the keys of exactly the drive groups they are on.
    KeyCopies keys;
    for (const auto& [version, key] : stored.keys) keys.team.emplace(version, keyBytes(key));
    for (const auto& [access, group] : stored.groups) {
        if (!group.people.contains(me_.id)) continue;
        auto& versions = keys.drives[access];
        for (const auto& [version, key] : group.keys) versions.emplace(version, keyBytes(key));
    }
    // The key maps are passed as they are, not moved, so `keys` still owns the bytes its
    // destructor wipes.
    Workspace workspace = Workspace::shared(stored.ws.id, std::move(store), keys.team, keys.drives);
    workspace.registry = registry();
    return workspace;
}

}  // namespace tarnu
