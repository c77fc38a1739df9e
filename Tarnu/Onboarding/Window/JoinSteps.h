#pragma once

// Joining a team from an invitation during set-up: the join page (the
// invitation looked up, what joining means, Join or Not Now), the wait page
// of an e-mailed invitation (the six-digit code once an admin starts, the
// key fingerprint) and the joined page (the team and how many of its drives
// this person can open). They read the team model and end through the
// flow's callbacks; the invite link's key never leaves the team model.

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Onboarding/Window/OnboardingFlow.h"
#include "Tarnu/Onboarding/Window/OnboardingTexts.h"

class QVBoxLayout;

namespace tarnu {

class DesignButton;

namespace JoinTexts {

struct DetailRow {
    std::string symbol, text;
    bool operator==(const DetailRow&) const = default;
};
// The three rows under "Join <team>".
std::vector<DetailRow> details(const std::string& workspace, bool emailed, const std::optional<std::string>& email);
OnboardingTexts::Headline unusable();
OnboardingTexts::Headline join(const TeamService::InviteInfo& info);
OnboardingTexts::Headline wait(const TeamsModel::WaitingJoin& waiting, bool codeKnown);
inline constexpr const char* noCodeYet =
    "A six-digit code shows here when they start. You can finish setup; Tarnu keeps checking.";
inline constexpr const char* codeAdvice =
    "On a call, in person or by message. They type it in their Tarnu to add you; if it doesn't match, ask them "
    "for a link instead.";
std::string fingerprintLine(const std::string& fingerprint);
// "Its drives show up once someone makes one." and so on, by count.
OnboardingTexts::Headline joined(const std::string& team, std::size_t openable);
inline constexpr const char* viewerLine = "You can open and copy its files. Only members can change them.";

// The team a waiting join ended in, once the model's poll says so: none
// while `justJoined` names another team or the join still waits. The team
// is one the person did not have when the wait began, so a namesake they
// were already in is never opened in its place; a join stored without that
// list is handed on only when one team has the name.
std::optional<TeamWorkspace> handOver(const TeamsModel::WaitingJoin& waiting,
                                      const std::optional<std::string>& justJoined,
                                      const std::vector<TeamsModel::WaitingJoin>& waitingJoins,
                                      const std::vector<TeamWorkspace>& workspaces);

}  // namespace JoinTexts

class JoinStep : public QWidget {
  public:
    explicit JoinStep(OnboardingFlow& flow, QWidget* parent = nullptr);

    const std::optional<TeamService::InviteInfo>& info() const { return info_; }
    const std::optional<std::string>& problem() const { return problem_; }
    bool working() const { return working_; }
    // Join, while details are known; the window's Return presses it.
    DesignButton* joinButton() const { return join_; }
    DesignButton* notNowButton() const { return notNow_; }
    void join();
    void notNow();

  private:
    void lookUp();
    void rebuild();

    OnboardingFlow& flow_;
    TeamsModel* teams_;
    std::optional<TeamService::InviteInfo> info_;
    std::optional<std::string> problem_;
    bool working_ = false;
    std::optional<std::string> lookedUp_;
    // Each look-up's number: an answer to an older one is dropped.
    std::uint64_t lookUps_ = 0;
    QVBoxLayout* layout_ = nullptr;
    DesignButton* join_ = nullptr;
    DesignButton* notNow_ = nullptr;
};

class WaitStep : public QWidget {
  public:
    WaitStep(OnboardingFlow& flow, TeamsModel::WaitingJoin waiting, QWidget* parent = nullptr);
    bool codeShown() const { return codeShown_; }
    // Code requests made while the page was shown.
    int fetches() const { return fetches_; }
    // A code request is out.
    bool fetching() const { return fetching_; }

  private:
    void rebuild();
    void fetch();
    void handOver();
    bool stillWaiting() const;

    OnboardingFlow& flow_;
    TeamsModel* teams_;
    TeamsModel::WaitingJoin waiting_;
    QVBoxLayout* layout_ = nullptr;
    // The next code request, five seconds on the view clock after the last
    // one ended.
    Delay next_;
    bool codeShown_ = false;
    bool fetching_ = false;
    int fetches_ = 0;
    std::optional<std::pair<bool, std::optional<std::string>>> built_;
};

class JoinedStep : public QWidget {
  public:
    JoinedStep(OnboardingFlow& flow, TeamWorkspace team, QWidget* parent = nullptr);
    std::size_t openable() const { return openable_; }

  private:
    void rebuild();

    OnboardingFlow& flow_;
    TeamWorkspace team_;
    QPointer<WorkspaceDrives> drives_;
    QWidget* headline_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    std::size_t openable_ = 0;
};

}  // namespace tarnu
