#pragma once

// The trust family: the team pane, its trust status card and every trust
// sheet of four demo teams in fifty canned trust states, the approval card's
// six steps, the joiner's sheets and the records cases, light and dark: one
// hundred files. The family installs a demo trust backend on its throwaway
// team model only and, between scenes, stores the next canned state in it
// and waits until the model has fetched it, so each picture shows the state
// its scene names.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/Render/RenderFrame.h"
#include "Tarnu/Render/TeamsRenderRoot.h"
#include "Tarnu/Settings/Kit/SettingsPane.h"
#include "Tarnu/Teams/Screens/InviteRow.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/TeamTrust.h"
#include "TarnuCore/Service/TarnuAPI.h"

class QWidget;

namespace tarnu {
class PreviewTeamService;
class PreviewTrustBackend;
}  // namespace tarnu

namespace tarnu::render {

inline constexpr const char* trustFamilyName = "render-trust";

using Date = std::chrono::system_clock::time_point;

// The code people would read for `text`: the first bytes of its SHA-256.
TrustCode demoTrustCode(std::string_view text);
// A signed, checked, fresh state of `team` at `seq` with nothing waiting.
TeamTrustState demoTrustState(const TeamWorkspace& team, std::int64_t seq);

// The family's demo data that does not depend on the team service: the two
// seeded teams' people, the owned team's history and the admin team's
// upgrade plan, all times counted back from `start`.
struct TrustDemo {
    Date start;
    TeamsModel::Me me;
    std::string memberTeamName;
    std::string memberTeamOwner;
    std::string memberTeamAdmin;
    std::vector<TeamMember> memberTeamMembers;
    std::string adminTeamName;
    std::string adminTeamOwner;
    std::vector<TeamMember> adminTeamMembers;
    std::vector<TeamHistoryEntry> history;
    UpgradePlan adminPlan;

    static TrustDemo make(Date start, TeamsModel::Me me);
};

// What the family draws over: the render root (its team model, the
// screens' hosts, the account and pane) and the demo team service installed
// in that model, which the scenes add invitations to.
struct TrustStage {
    TeamsRenderRoot& root;
    std::shared_ptr<PreviewTeamService> service;
    // Fills the drive lists in preview once the teams are listed.
    std::function<bool(TeamsRenderRoot&)> previewDrives = previewDemoDrives;
};

// One scene: `when` says whether it can be drawn now (a scene it says no to
// is missing); `after` runs once its file is written or skipped.
struct TrustScene {
    std::string stem;
    std::function<bool()> when;
    std::function<std::unique_ptr<QWidget>()> build;
    std::function<void()> after;
};

class TrustFamily {
  public:
    TrustFamily(TrustStage stage, TrustDemo demo);
    ~TrustFamily();

    // The run's set-up: the demo trust backend, the two seeded teams, the
    // drive lists, the four teams found. Why it could not finish, if so.
    std::optional<std::string> setUp();

    // Draws every scene in `scheme` into `draw` (file name and view; true
    // when it wrote), telling `report` what was expected and written.
    using Draw = std::function<bool(const std::string& file, std::unique_ptr<QWidget> view, const Scheme& scheme)>;
    void pass(const Scheme& scheme, const Draw& draw, RenderReport& report);

    const std::vector<TrustScene>& scenes() const { return scenes_; }
    PreviewTrustBackend& backend() { return *backend_; }
    const TrustDemo& demo() const { return demo_; }
    const TeamWorkspace& owned() const { return *owned_; }
    const TeamWorkspace& other() const { return *other_; }
    const TeamWorkspace& memberTeam() const { return *memberTeam_; }
    const TeamWorkspace& adminTeam() const { return *adminTeam_; }
    const std::optional<DriveInfo>& finance() const { return finance_; }
    // Why a wait for the model ran out, if one did.
    const std::optional<std::string>& stalled() const { return stalled_; }

  private:
    void makeScenes();
    // Stores `state` for `team` and waits until the model has fetched it.
    void show(const TeamWorkspace& team, TeamTrustState state);
    void records(RecordsState state);
    // Brings the model back to the backend's states and records.
    void catchUp();
    bool caughtUp() const;
    void await(const std::string& what, const std::function<void(std::function<void()>)>& start);
    std::unique_ptr<QWidget> teamPane(InviteDraft draft = {});

    TrustStage stage_;
    TrustDemo demo_;
    std::shared_ptr<PreviewTrustBackend> backend_;
    std::optional<TeamWorkspace> owned_, other_, memberTeam_, adminTeam_;
    std::optional<DriveInfo> finance_;
    std::optional<TeamApproval> waitingPerson_;
    std::optional<TeamRules::InviteLink> emailedLink_, setupLink_;
    std::optional<std::string> stalled_;
    std::vector<TrustScene> scenes_;
};

// The invite details the joiner's sheets show: the demo team, its inviter
// and an expiry a minute short of six days after `start`.
TeamService::InviteInfo demoInviteInfo(Date start);

// Makes the demo team service for the demo user and installs it in the
// root's team model; none when the model did not take it.
std::optional<TrustStage> trustStage(TeamsRenderRoot& root);
// The whole family into `folder` over `stage`; its exit status (see
// RenderReport). A set-up that cannot find its teams writes nothing.
int renderTrust(TrustStage stage, const std::filesystem::path& folder);
int renderTrust(TeamsRenderRoot& root, const std::filesystem::path& folder);

}  // namespace tarnu::render
