#pragma once

// The drive-access family: the Drives pane in five access cases, the
// new-drive and fork sheet in four states and the drive people sheet in
// seven, light and dark; sixteen scenes, thirty-two files. The owned team's
// six demo drives, their people, access states and copy sizes live in the
// team's drive list (in preview: nothing mounts, nothing is fetched) and in
// a demo access backend, which answers every question on the caller's
// thread.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Tarnu/DriveAccess/DriveAccess.h"
#include "Tarnu/Render/CollabRender.h"
#include "Tarnu/Render/RenderFrame.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCore/Workspace/DriveList.h"

namespace tarnu {
class PreviewAccessBackend;
class TeamsRenderRoot;
}  // namespace tarnu

namespace tarnu::render {

inline constexpr const char* driveAccessFamilyName = "render-drive-access";

// Where the helper shows connected drives; a team drive's volume carries the
// team's name in parentheses.
std::filesystem::path teamVolumePath(const std::string& label, const std::string& team);

// The owned team's demo drives and who can open them, every date counted
// back from `now`.
struct DriveAccessDemo {
    TeamWorkspace owned;
    std::vector<DriveInfo> drives;  // main, Brand, Finance, Footage cuts, Legal, Reports
    std::vector<DrivePerson> financePeople;
    std::map<UUID, DriveAccessState> access;  // the base access map
    std::map<UUID, std::int64_t> sizes;
    std::map<UUID, std::filesystem::path> connected;

    const DriveInfo& drive(const std::string& name) const;

    // Either the demo, or what it lacks: the first drive or member looked up
    // and not found ("the member bo@..."), so a run can stop before drawing.
    static std::variant<DriveAccessDemo, std::string> make(const TeamWorkspace& owned,
                                                           const std::vector<TeamMember>& members,
                                                           const std::string& meEmail,
                                                           std::chrono::system_clock::time_point now);
};

// The first drive of `drives` named exactly `name`.
const DriveInfo* driveNamed(const std::vector<DriveInfo>& drives, const std::string& name);
// The first member whose address is exactly `email`, with `role`.
std::optional<DrivePerson> drivePerson(const std::vector<TeamMember>& members, const std::string& email,
                                       DriveRole role);

struct DriveAccessScenesInput {
    TeamsRenderRoot* root = nullptr;
    const DriveAccessDemo* demo = nullptr;
};
std::vector<Scene> driveAccessScenes(const DriveAccessScenesInput& input);

// The set-up on the root's live models: the demo team service, the demo
// access backend (holding the base access map and the copy sizes) and both
// drive lists in preview; or what the demo lacks.
struct DriveAccessSetUp {
    DriveAccessDemo demo;
    std::shared_ptr<PreviewAccessBackend> backend;
};
std::variant<DriveAccessSetUp, std::string> setUpDriveAccess(TeamsRenderRoot& root,
                                                             const DemoTeamsMaker& makeTeams = sampleTeams);

// The whole family into `folder`; its exit status (see RenderReport). Ends
// with 1 before any folder or file when the owned team, a demo drive or a
// member the drives name is missing, naming it.
int renderDriveAccess(TeamsRenderRoot& root, const std::filesystem::path& folder,
                      const DemoTeamsMaker& makeTeams = sampleTeams);

}  // namespace tarnu::render
