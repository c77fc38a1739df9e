#pragma once

// The sheet that joins a team with an invite link: the pasted link is read
// (nothing is asked of the service for text that is no invite link), the
// invite looked up, what joining means shown, and the join run. A join that
// waits for an admin turns into the waiting state; one that goes through
// shows the Drives pane and closes the sheet.
//
// The pasted link may carry the invite key: it is kept only in the field and
// in the team model's pending join, never logged or written anywhere. The
// look-up and the join outlive the sheet; nothing is written into a closed
// one, and a new look-up key (another link, signing in or out) supersedes a
// running look-up.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/TeamService/TeamService.h"

class QAbstractButton;
class QLineEdit;
class QVBoxLayout;

namespace tarnu {

class TeamScreensHost;
class TeamSheet;
class WaitingSheetContent;

namespace JoinRules {
// "<web origin>/i/…": the scheme, host and port of the links the service hands out.
QString linkForm(const TeamRules::ServiceHosts& hosts);
QString notALinkText(const TeamRules::ServiceHosts& hosts);
// Continue needs some text besides spaces and tabs, and a team service.
bool continueEnabled(const QString& pasted, bool hasService);
// What a look-up is keyed by: the pending link's id (or "-") and whether
// someone is signed in.
std::string lookupKey(const std::optional<TeamRules::InviteLink>& pending, bool signedIn);
}  // namespace JoinRules

class JoinTeamSheet : public QWidget {
  public:
    enum class State { paste, signedOut, lookUp, failure, invite, waiting, joined };
    struct Options {
        QString pasted;
        std::optional<TeamService::InviteInfo> info;
        std::optional<QString> problem;
        std::optional<TeamsModel::WaitingJoin> waiting;
        // The note under the invite card (the trust views' set-up note).
        std::function<QWidget*()> setupNote;
        // The time expiries are worded against; the wall clock when none.
        std::function<Date()> now;
    };
    JoinTeamSheet(TeamScreensHost& host, std::function<void()> onDone, Options options = {}, QWidget* parent = nullptr);

    State state() const { return state_; }
    void submit();
    void join();
    void pasteAnother();

    const QString& pasted() const { return pasted_; }
    const std::optional<QString>& problem() const { return problem_; }
    const std::optional<TeamService::InviteInfo>& info() const { return info_; }
    bool loading() const { return loading_; }
    bool working() const { return working_; }
    TeamSheet* frame() const { return frame_; }
    QLineEdit* field() const { return field_; }
    QAbstractButton* actionButton() const { return action_; }
    WaitingSheetContent* waitingContent() const { return waitingContent_; }
    // The invite card's rows as shown, for tests.
    const std::vector<QString>& cardRows() const { return cardRows_; }

  private:
    State choose() const;
    // Rebuilds when the shown state (or what it shows) changed, then starts
    // a look-up when its key changed.
    void follow();
    void rebuild();
    void lookUp();
    void clearAndClose();

    TeamScreensHost& host_;
    std::function<void()> onDone_;
    Options options_;
    QString pasted_;
    std::optional<TeamService::InviteInfo> info_;
    std::optional<QString> problem_;
    std::optional<TeamsModel::WaitingJoin> waiting_;
    bool loading_ = false;
    bool working_ = false;
    State state_ = State::paste;
    std::optional<std::string> lookupKey_;
    std::uint64_t lookupRun_ = 0;
    QVBoxLayout* layout_;
    QWidget* body_ = nullptr;
    TeamSheet* frame_ = nullptr;
    QLineEdit* field_ = nullptr;
    QAbstractButton* action_ = nullptr;
    WaitingSheetContent* waitingContent_ = nullptr;
    std::vector<QString> cardRows_;
};

}  // namespace tarnu
