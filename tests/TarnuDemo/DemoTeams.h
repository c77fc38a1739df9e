#pragma once

// A demo team service on a test clock, with its stored teams open to the
// test, and the matchers its sentences are checked with.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Teams/TeamError.h"

namespace tarnu::test {

// The stored teams, which the restricted-drive operations change as well.
class OpenPreviewTeamService : public PreviewTeamService {
  public:
    using PreviewTeamService::PreviewTeamService;
    using PreviewTeamService::storeTeam;
    using PreviewTeamService::team;
};

inline const PreviewTeamService::Me demoMe{"u-me", "me@example.com"};

inline TeamMember person(const std::string& name, TeamWorkspace::Role role) {
    return TeamMember{.id = "u-" + name, .email = name + "@example.com", .role = role, .joinedAt = Date{}};
}

// The demo user as a member of a seeded team.
inline TeamMember meAs(TeamWorkspace::Role role) {
    return TeamMember{.id = demoMe.id, .email = demoMe.email, .role = role, .joinedAt = Date{}};
}

// Of the given length, and only of A-Z, a-z, 0-9, "-" and "_".
inline bool urlSafe(const std::string& text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

// The sentence an operation fails with, or "" when it does not fail; any
// other kind of error fails the test.
template <typename F>
std::string sentenceOf(F&& operation) {
    try {
        operation();
    } catch (const TeamError& error) {
        return error.what();
    } catch (const PreviewTeamService::Failure& failure) {
        return failure.message();
    }
    return "";
}

class DemoTeams : public ::testing::Test {
  protected:
    static constexpr const char* notManager = "Only the team's owner and admins can do that.";

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    OpenPreviewTeamService service{demoMe, PreviewTeamService::Options{.clock = clock}};

    // A team the demo user owns with an admin, a member and a viewer.
    TeamWorkspace ownTeam() {
        return service.seed("Acme", TeamWorkspace::Role::owner, demoMe.email,
                            {meAs(TeamWorkspace::Role::owner), person("ada", TeamWorkspace::Role::admin),
                             person("max", TeamWorkspace::Role::member), person("vic", TeamWorkspace::Role::viewer)});
    }
    // The stored view of a team, as the screens would list it.
    TeamWorkspace listed(const TeamWorkspace& team) {
        for (const auto& ws : service.workspaces())
            if (ws.id == team.id) return ws;
        ADD_FAILURE() << team.name << " is not listed";
        return team;
    }
    std::vector<std::string> inviteEmails(const TeamWorkspace& team) {
        std::vector<std::string> emails;
        for (const auto& invite : service.invites(team)) emails.push_back(invite.email);
        return emails;
    }
    void advance(std::chrono::seconds by) { clock->advance(by); }
};

}  // namespace tarnu::test
