#pragma once

// The onboarding family: the onboarding window at the steps a person meets
// when they arrive through a team invitation, come back, or sign in with
// another account (nine scenes), then the team set-up window of a team the
// demo user has just made (two scenes); light and dark, every picture the
// windows' fixed 880 × 544: 22 files.
//
// Everything is drawn over a TeamsRenderRoot with the demo team service in
// its team model. Team drive lists are read straight from the demo service's
// workspaces and held in preview, so no team key reaches the key store.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Tarnu/Render/RenderFrame.h"
#include "Tarnu/Render/TeamsRenderRoot.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Demo/PreviewTeamService.h"

namespace tarnu::render {

inline constexpr const char* onboardingFamilyName = "render-onboarding";

// The demo names the scenes show.
namespace OnboardingNames {
// The team whose link invitation the demo user accepts, and the second one
// of that name whose invitation stays pending.
inline constexpr std::string_view firstTeam = "Lumen Studio";
inline constexpr std::string_view firstInviter = "mara@lumenstudio.example";
// The team whose e-mailed invitation waits for an admin.
inline constexpr std::string_view secondTeam = "Northwind Audio";
inline constexpr std::string_view secondInviter = "theo@northwindaudio.example";
// The returning account's display name.
inline constexpr std::string_view returningName = "Sam Lindqvist";
// The team the demo user sets up, and the two people it invites by e-mail.
inline constexpr std::string_view setUpTeam = "Pinecrest Design";
inline constexpr std::string_view memberInvitee = "jules@pinecrest.example";
inline constexpr std::string_view adminInvitee = "rosa@pinecrest.example";
}  // namespace OnboardingNames

// How long the demo invitations last: six days.
inline constexpr std::chrono::seconds inviteExpiry{518'400};

struct OnboardingRenderOptions {
    // The team service the family installs and joins, creates and invites
    // through, made over the demo one (a test puts a failing decorator
    // here); the demo service itself when unset.
    std::function<std::shared_ptr<TeamService>(std::shared_ptr<PreviewTeamService>)> serviceOver;
};

// What the set-up made; a missing object only removes the scenes that need it.
struct OnboardingDemo {
    std::shared_ptr<PreviewTeamService> demo;
    std::shared_ptr<TeamService> service;
    std::optional<TeamRules::InviteLink> linkInvite;
    std::optional<TeamRules::InviteLink> emailedInvite;
    std::optional<TeamRules::InviteLink> pendingInvite;
    std::optional<TarnuAPI::Session::User> newAccount;
    std::optional<TeamWorkspace> joinedTeam;
    std::optional<TeamsModel::WaitingJoin> waiting;
};

// The team the set-up window shows, as the team model lists it after the refresh.
struct TeamSetupDemo {
    std::optional<TeamWorkspace> team;
};

// The demo state on the root's models: the demo service with its three
// incoming invitations installed, the link invitation accepted (its team
// given "Shared" and "Interviews"), the waiting join in preview, the file-
// system module on. Why, when a wait of the team model ran past its limit.
std::variant<OnboardingDemo, std::string> setUpOnboarding(TeamsRenderRoot& root,
                                                          const OnboardingRenderOptions& options = {});
// The nine onboarding-window scenes; each sets what it shows on the models.
std::vector<Scene> onboardingScenes(TeamsRenderRoot& root, const OnboardingDemo& demo);

// Creates the set-up team, invites its two people (once, for both passes)
// and loads them into the team model. No team when creating it failed or the
// model does not list it; why, when a wait ran past its limit.
std::variant<TeamSetupDemo, std::string> setUpTeamSetup(TeamsRenderRoot& root, const OnboardingDemo& demo);
std::vector<Scene> teamSetupScenes(TeamsRenderRoot& root, const TeamSetupDemo& demo);

// The whole family into `folder`; its exit status (see RenderReport).
int renderOnboarding(TeamsRenderRoot& root, const std::filesystem::path& folder,
                     const OnboardingRenderOptions& options = {});
// The same over a root of its own in the container, which in a render child
// is the throwaway's.
int renderOnboarding(const std::filesystem::path& folder);

}  // namespace tarnu::render
