#pragma once

// The team family: the team, workspace and account panes as owner, member
// and viewer, the workspace switcher, the approval card, the Drives pane
// with its joins, and the team and join sheets, over four demo teams and two
// incoming invitations: 35 scenes, light and dark, 70 files.
//
// Everything is drawn over a `TeamsRenderRoot` of throwaway state: its
// selection, waiting joins and key store are the throwaway's, so a run
// leaves the person's own choice of team and their stored joins untouched,
// and no demo team is opened into a key store.

#include <QImage>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Render/RenderFrame.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {
class TeamsRenderRoot;
}

namespace tarnu::render {

inline constexpr const char* teamsFamilyName = "render-teams";

// The viewer team's owner and the invitations' teams and inviters.
inline constexpr std::string_view viewerTeamName = "Northwind Studio";
inline constexpr std::string_view viewerTeamOwner = "noor@northwindstudio.example";
inline constexpr std::string_view viewerTeamOwnerID = "u-noor";
inline constexpr std::string_view newTeamName = "Harbor Collective";
inline constexpr std::string_view linkTeamName = "Lumen Press";
inline constexpr std::string_view linkInviter = "rhea@lumenpress.example";
inline constexpr std::string_view emailedTeamName = "Tidewater Co";
inline constexpr std::string_view emailedInviter = "omar@tidewater.example";
// A person neither in nor invited to the owned team, and that address cut
// after the first label of its domain.
inline constexpr std::string_view newAddress = "jun@lindqvist.example";
inline constexpr std::string_view cutAddress = "jun@lindqvist";
inline constexpr const char* mailUnavailable = "Tarnu can't send invite emails yet. Copy a link instead.";
inline constexpr const char* usedInvite = "This invite was used, revoked or has expired. Ask for a new one.";

// The member with the demo display name and photo id of their address: the
// signed-in demo user, the owned team's admin, member (a name, no photo) and
// viewer; anyone else comes back unchanged.
TeamMember demoProfile(const TeamMember& member);
// Demo photo n + 1 (n from 0 to 3): 256 × 256, a gradient at −60° between
// the colour pair n mod 4 and a white silhouette at alpha 0.28.
QImage demoPhoto(int n);

// What the set-up made, by the roles the scenes use.
struct TeamsDemo {
    TeamsModel::Me me;
    std::optional<TarnuAPI::Session::User> plain, named;
    std::shared_ptr<PreviewTeamService> service;
    TeamWorkspace owned, other, viewer;
    std::optional<TeamWorkspace> newTeam;
    std::optional<TeamRules::InviteLink> linkInvite, emailedInvite;
    std::optional<TeamsModel::WaitingJoin> waiting;
};

// Makes the demo team service for the demo person; tests hand in one that
// lacks something the family needs.
using TeamsServiceMaker = std::function<std::shared_ptr<PreviewTeamService>(const PreviewTeamService::Me&)>;
std::shared_ptr<PreviewTeamService> sampleTeamService(const PreviewTeamService::Me& me);

// The demo teams, invitations, accounts, photos and drive lists on `root`,
// and the values the scenes start from. Why it could not finish, if so
// (a sample team missing is named).
std::optional<std::string> setUpTeams(TeamsRenderRoot& root, TeamsDemo& demo,
                                      const TeamsServiceMaker& make = sampleTeamService);

// The 35 scenes in their order. A scene whose condition does not hold builds
// nothing, so its files are missing and the run's status says so.
std::vector<Scene> teamsScenes(TeamsRenderRoot& root, const TeamsDemo& demo);

// The whole family into `folder`; its exit status (see RenderReport).
int renderTeams(TeamsRenderRoot& root, const std::filesystem::path& folder,
                const TeamsServiceMaker& make = sampleTeamService);

}  // namespace tarnu::render
