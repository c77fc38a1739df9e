// Listing the caller's teams with their upkeep, and opening one team's keyed
// workspace for the drive code.

#include <algorithm>
#include <utility>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/ReadOnlyObjectStore.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu {

namespace {

// The key bytes handed to a new workspace, wiped once it holds its own.
struct KeyCopies {
    std::map<std::int64_t, Bytes> team;
    std::map<UUID, std::map<std::int64_t, Bytes>> drives;
    std::vector<std::pair<std::int64_t, Bytes>> readOnly;

    KeyCopies() = default;
    // Copying is deleted so that no second set of plain key bytes can arise that this destructor
    // would not wipe.
    KeyCopies(const KeyCopies&) = delete;
    KeyCopies& operator=(const KeyCopies&) = delete;
    // Runs on every way out of the scope, so the bytes are also wiped when building the workspace
    // throws.
    ~KeyCopies() {
        for (auto& entry : team) wipe(entry.second);
        for (auto& drive : drives)
            for (auto& entry : drive.second) wipe(entry.second);
        for (auto& entry : readOnly) wipe(entry.second);
    }
};

// The result is a plain copy that does not wipe itself; open() puts each one into KeyCopies for
// that reason.
Bytes keyBytes(const SymmetricKey& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

// The listed values the verified state overrides.
void applyState(TeamWorkspace& listed, const TeamState& state, const std::string& me) {
    // When the state has no role for this user, the role the service listed stays.
    if (auto role = state.role(me)) listed.role = workspaceRole(*role);
    // The newest version is the largest number, whatever order the map iterates in: versions 1, 2
    // and 4 give 4. With no keys in the state, the listed version is kept, and begin() is never
    // read on an empty map.
    if (!state.k.empty()) {
        std::int64_t highest = state.k.begin()->first;
        for (const auto& [version, hash] : state.k) highest = std::max(highest, version);
        listed.keyVersion = highest;
    }
    listed.memberCount = static_cast<std::int64_t>(state.members.size());
    if (auto owner = state.members.find(state.owner)) listed.ownerEmail = owner->email;
}

}  // namespace

std::vector<TeamWorkspace> TarnuTeamService::workspaces(std::stop_token stop) {
    const std::vector<api::TeamRow> rows = api_->teams(stop);
    std::vector<TeamWorkspace> listed;
    listed.reserve(rows.size());
    for (const api::TeamRow& row : rows) {
        TeamWorkspace team = row.workspace();
        // An accepted handover is completed only on the computer of the person handing over, and
        // before the refresh below, so that the refresh runs after the change. If nobody can be
        // identified as signed in, the step is skipped.
        if (team.handover && team.handover->accepted) {
            std::optional<User> me;
            try {
                me = signedInUser();
            } catch (const TeamError&) {
            }
            if (me && team.handover->from == me->id) {
                try {
                    // The handover is cleared from the listing only when it was really finished.
                    // After a false result or an error it stays on the row, and the next listing
                    // tries again.
                    if (finishHandover(team, stop)) team.handover.reset();
                } catch (const CancellationError&) {
                    throw;
                } catch (const std::exception&) {
                }
            }
        }
        std::optional<TeamState> state;
        try {
            state = refresh(team, stop);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // Listed as the service reported it: one team's trouble never
            // hides the others.
        }
        if (state) applyState(team, *state, signedInUser().id);
        listed.push_back(std::move(team));
    }
    return listed;
}

Workspace TarnuTeamService::open(const TeamWorkspace& team, std::stop_token stop) {
    const TeamContext context = this->context(team, stop);
    const Workspace& keyed = context.workspace;
    TeamSigner signer =
        keyed.signer ? *keyed.signer : TeamSigner{context.me.id, context.identity, device_, std::nullopt, {}};

    // The viewer's refusal wins over a block: it names what the person may do.
    std::optional<TeamError> reason;
    if (context.role == TeamWorkspace::Role::viewer)
        reason = TeamError::readOnly(team.name);
    else if (context.blocked)
        reason = context.blocked;
    if (!reason) return keyed.signedBy(std::move(signer));

    KeyCopies keys;
    for (const auto& [version, vault] : keyed.vaults) keys.team.emplace(version, keyBytes(vault.masterKey()));
    for (const auto& [access, versions] : keyed.driveVaults) {
        // Indexing creates the entry even when a drive has no versions, so such a drive still
        // appears in the map handed on.
        auto& copies = keys.drives[access];
        for (const auto& [version, vault] : versions) copies.emplace(version, keyBytes(vault.masterKey()));
    }
    for (const auto& [version, key] : keyed.readOnlyKeys()) keys.readOnly.emplace_back(version, keyBytes(key));

    auto store = std::make_shared<ReadOnlyObjectStore>(store_, *reason);
    Workspace readOnly =
        Workspace::shared(team.id, std::move(store), keys.team, keys.drives).readingAlso(keys.readOnly);
    // The workspace built above was given only the id, the store and the keys. Everything else the
    // keyed one carries is copied over by hand here, so a further field that readers depend on
    // needs its own line, or blocked and viewing users would get a workspace without it.
    readOnly.signer = std::move(signer);
    readOnly.registry = keyed.registry;
    readOnly.driveFloors = keyed.driveFloors;
    readOnly.pinnedAccess = keyed.pinnedAccess;
    readOnly.logSigners = keyed.logSigners;
    readOnly.driveWaits = keyed.driveWaits;
    return readOnly;
}

}  // namespace tarnu
