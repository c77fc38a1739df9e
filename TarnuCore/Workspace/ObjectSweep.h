#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// What this computer remembers of the workspaces it has seen a stored drive
// list for. Once a list was seen, a later "no such object" for it means the
// store cannot be trusted to say which drives exist (an outage, a mistaken
// delete), never that the workspace has only its main drive again: two sweep
// passes on that answer would delete the content of every other drive.
//
// Kept in the shared defaults, one boolean key per workspace
// ("sweep.sawDriveList.<personal|team>.<workspace id>"), so that it outlives
// restarts and reaches every program of this user. Safe from any thread.
class DriveListSightings {
  public:
    explicit DriveListSightings(std::shared_ptr<SharedDefaults> defaults) : defaults_(std::move(defaults)) {}

    bool sawList(const WorkspaceID& workspace) const;
    // Throws std::system_error when the defaults cannot be written.
    void noteList(const WorkspaceID& workspace);

    static std::string defaultsKey(const WorkspaceID& workspace);

  private:
    std::shared_ptr<SharedDefaults> defaults_;
};

// Carries the sweep's memory between passes. A candidate is handed out for
// deletion only in the second of two consecutive complete passes that found
// it unreferenced and not in use on this computer; an incomplete pass wipes
// that memory. A plain value owned by its caller.
//
// A pass: kept = workspace.keptObjects(...) (none when it failed);
// deletable = sweep.next(kept, inUseHere); delete them; sweep.deleted(ids).
struct ObjectSweep {
    std::set<UUID> candidates;
    std::set<UUID> freeLastTime;

    // Kept ids leave the candidates for good. Returned ids stay candidates
    // until reported through deleted().
    std::set<UUID> next(const std::optional<std::set<UUID>>& kept, const std::set<UUID>& inUseHere);
    void deleted(const std::set<UUID>& ids);

    bool operator==(const ObjectSweep&) const = default;
};

}  // namespace tarnu
