#pragma once

// The collaboration family: a spreadsheet's comment panel in seven states,
// the notifications menu, a team's activity (whole and by one person) and
// the notification settings, light and dark; thirteen scenes, twenty-six
// files. The demo data sit in a demo collaboration service the family's own
// collaboration model is switched over to; the comment scenes hand their
// threads to the panel directly.

#include <QImage>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Render/RenderFrame.h"
#include "Tarnu/Store/DriveMounts.h"
#include "TarnuCore/Collaboration/ActivityEvent.h"
#include "TarnuCore/Collaboration/Comment.h"
#include "TarnuCore/Collaboration/TeamNotification.h"
#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {
class PreviewCollaborationService;
class PreviewTeamService;
class TeamsRenderRoot;
}  // namespace tarnu

namespace tarnu::render {

inline constexpr const char* collabFamilyName = "render-collab";

// Who the demo is about, by role. The former member has left the owned team
// and the invitee accepted an invite to it: neither is among its members.
struct CollabPeople {
    std::string me, meEmail;
    TeamMember admin, member, viewer;
    std::string former, formerEmail;
    std::string invitee, inviteeEmail;
};

// The first name a comment's mention or a history line uses: the first word
// of the name the screens show for the person.
std::string firstName(const std::string& email, const std::optional<std::string>& name = std::nullopt);

// The demo comments, activity and notifications, every time counted back
// from `now`, the one moment of the set-up.
struct CollabDemo {
    TeamWorkspace owned;
    std::optional<TeamWorkspace> other;
    std::vector<TeamMember> members;
    CollabPeople people;
    UUID brand, footage;
    Date now;
    UUID budgetId, currentVersion, earlierVersion;
    CommentItem budgetItem;
    DriveFile budgetFile;
    std::vector<Comment> mainThread, unconfirmedThread, tombstoneThread;
    std::vector<std::pair<ActivityEvent, Trust>> activity;
    std::vector<TeamNotification> notifications;
    // The file's own history, cut to three, then the fixed "added" line.
    std::vector<CollabRules::ActivityLine> historyLines;

    static CollabDemo make(const TeamWorkspace& owned, std::vector<TeamMember> members, CollabPeople people, UUID brand,
                           UUID footage, Date now);
    // The fixed last history line, "<member> added Budget.xlsx".
    CollabRules::ActivityLine addedLine() const;
};

// The spreadsheet icon: the icon theme's for the xlsx type (its own name,
// then the generic one), else the design system's document glyph.
QImage spreadsheetIcon();

// What the scenes draw with: the family's collaboration model over the
// root's team model, the demo and the icon.
struct CollabScenesInput {
    TeamsRenderRoot* root = nullptr;
    CollabModel* collab = nullptr;
    const CollabDemo* demo = nullptr;
    QImage icon;
};
std::vector<Scene> collabScenes(const CollabScenesInput& input);

// Makes the demo team service for the demo person; tests hand in one that
// lacks what the family needs.
using DemoTeamsMaker =
    std::function<std::shared_ptr<PreviewTeamService>(const std::string& id, const std::string& email)>;
std::shared_ptr<PreviewTeamService> sampleTeams(const std::string& id, const std::string& email);

// The set-up on the root's live models, with the family's own
// collaboration model over the demo collaboration service; or why it could
// not be made (the owned team is not among the demo teams).
struct CollabSetUp {
    CollabDemo demo;
    std::shared_ptr<PreviewCollaborationService> service;
    std::unique_ptr<CollabModel> collab;
    QImage icon;
};
std::variant<CollabSetUp, std::string> setUpCollab(TeamsRenderRoot& root,
                                                   const DemoTeamsMaker& makeTeams = sampleTeams);

// The whole family into `folder`; its exit status (see RenderReport). Ends
// with 1, naming the team, before any folder or file when the owned team is
// not among the demo teams.
int renderCollab(TeamsRenderRoot& root, const std::filesystem::path& folder,
                 const DemoTeamsMaker& makeTeams = sampleTeams);

}  // namespace tarnu::render
