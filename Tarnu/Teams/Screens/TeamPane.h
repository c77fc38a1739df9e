#pragma once

// The people view of the settings window for the selected workspace: for a
// team its trust notices, a hand-over offered to me, the members under the
// invite row, who may invite, the people waiting for my approval, the open
// invites with Resend and Revoke, the codes, the last error and Leave (or the
// owner's note); for the personal workspace the note that it has no members,
// the records card when it applies and me as its owner.
//
// The pane keeps no team data: every block is drawn from the team model and
// redrawn when the model says its lists changed. A block whose inputs did
// not change is left as it is, so a refresh with the same lists builds no
// row and an approval card keeps what is typed into it. Its own state is
// which sheet or confirmation is open. The people of a team are loaded when
// the team comes into view and again when another team is selected; a load
// for an earlier team is dropped once another one starts.

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Teams/Screens/InviteRow.h"
#include "Tarnu/Trust/TeamTrust.h"
#include "TarnuCore/Teams/TeamTypes.h"

class QAbstractButton;
class QDialog;
class QVBoxLayout;

namespace tarnu {

class ApprovalCard;
class HandoverCard;
class MemberRows;
class RowGroup;
class StyledText;
class TeamScreensHost;

// Which half of a team's trust views the pane places.
enum class TeamTrustPart { top, codes };

// The trust views the pane places, made by the trust screens above this
// library (the shell fills them in); either may be empty, and then that
// block is left out.
struct TeamPaneTrustViews {
    std::function<QWidget*(const TeamWorkspace&, TeamTrustPart)> section;
    std::function<QWidget*()> recordsCard;
};

class TeamPane : public QWidget {
  public:
    TeamPane(TeamScreensHost& host, TeamPaneTrustViews trust = {}, InviteDraft draft = {}, QWidget* parent = nullptr);
    ~TeamPane() override;

    // The texts of the blocks.
    static QString whoMayInvite(const TeamWorkspace& ws, bool canManage);
    static QString ownerNote(const TeamWorkspace& ws);
    static QString leaveTitle(const TeamWorkspace& ws);
    static constexpr const char* leaveDetail =
        "Its drives are ejected from your computers and you lose access to them.";
    static constexpr const char* personalNotice =
        "Personal workspaces don't have members. Make a team to invite people.";
    static QString revokeTitle(const TeamInvite& invite);
    static constexpr const char* revokeMessage = "Their invite link stops working. You can invite them again later.";
    // Whether an invite offers Resend: an e-mailed one that is not waiting.
    static bool canResend(const TeamInvite& invite);
    // Whether the personal content shows the records card: records that
    // need attention, once a team is listed or a team action was tried.
    static bool showsRecordsCard(RecordsState records, bool teamsListed, bool triedTeamsAction);

    // Draws every block again from the model; blocks whose inputs are the
    // same stay. Answers how many member rows, invite lines and approval
    // cards were built anew.
    int refresh();

    // What shows, for tests and the settings page.
    bool showingTeam() const { return team_.has_value(); }
    HandoverCard* handoverCard() const { return handover_; }
    InviteRow* inviteRow() const { return inviteRow_; }
    MemberRows* memberRows() const { return memberRows_; }
    QWidget* whoMayInviteNote() const { return whoNote_; }
    QWidget* approvalsBlock() const { return approvals_; }
    std::vector<ApprovalCard*> approvalCards() const;
    RowGroup* invitesGroup() const { return invitesGroup_; }
    // The Resend and Revoke buttons of each invite line, by invite id (none
    // where the line offers none).
    struct InviteButtons {
        QWidget* line = nullptr;
        QWidget* chip = nullptr;
        QAbstractButton* resend = nullptr;
        QAbstractButton* revoke = nullptr;
    };
    const std::map<std::string, InviteButtons>& inviteLines() const { return inviteLines_; }
    StyledText* errorLine() const { return error_; }
    // The Leave button, or none where the owner's note shows.
    QAbstractButton* leaveButton() const { return leave_; }
    QWidget* ownerNoteView() const { return ownerNote_; }
    QWidget* trustTop() const { return trustTop_; }
    QWidget* trustCodes() const { return trustCodes_; }
    QWidget* recordsCard() const { return records_; }
    QWidget* personalNoticeCard() const { return notice_; }
    QAbstractButton* newTeamButton() const { return newTeam_; }
    QWidget* myLine() const { return myLine_; }

    // The open sheets and the revoke confirmation, while open.
    QDialog* removingSheet() const { return removing_; }
    QDialog* handingToSheet() const { return handingTo_; }
    QDialog* leavingSheet() const { return leaving_; }
    QDialog* creatingSheet() const { return creating_; }
    QMessageBox* revokeAlert() const { return revokeAlert_; }
    const std::optional<TeamInvite>& revoking() const { return revoking_; }

    // The actions a person takes.
    void resend(const TeamInvite& invite);
    void askToRevoke(const TeamInvite& invite);
    void openLeave();

    // How many loads of people the pane started.
    int loadsStarted() const { return loadsStarted_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void clear();
    void buildTeam(const TeamWorkspace& ws);
    void buildPersonal();
    int refreshTeam(const TeamWorkspace& ws);
    void refreshPersonal();
    void refreshError();
    int refreshApprovals(const TeamWorkspace& ws, const std::vector<TeamApproval>& approvals);
    int refreshInvites(const std::vector<TeamInvite>& invites);
    // Loads the people of the shown team once the view clock runs; an
    // earlier load's answer is dropped.
    void scheduleLoad();
    void dropLoad();
    void revokeAnswered(const TeamInvite& invite, bool revoke);
    QDialog* present(const std::function<class TeamActionSheet*(std::function<void()>)>& make, const QString& name);

    TeamScreensHost& host_;
    TeamPaneTrustViews trust_;
    InviteDraft draft_;
    QVBoxLayout* column_;
    // The team shown; none for the personal content.
    std::optional<TeamWorkspace> team_;
    bool personal_ = false;
    std::optional<std::optional<std::string>> loadedFor_;
    std::uint64_t loadRun_ = 0;
    int loadsStarted_ = 0;
    Delay load_;

    // The team content's blocks.
    QWidget* trustTop_ = nullptr;
    QWidget* handoverSlot_ = nullptr;
    HandoverCard* handover_ = nullptr;
    std::optional<TeamHandover> handoverShown_;
    RowGroup* members_ = nullptr;
    InviteRow* inviteRow_ = nullptr;
    MemberRows* memberRows_ = nullptr;
    QWidget* whoNote_ = nullptr;
    QWidget* approvals_ = nullptr;
    QVBoxLayout* approvalColumn_ = nullptr;
    std::map<std::string, ApprovalCard*> cards_;
    std::vector<std::string> cardOrder_;
    QWidget* invitesSlot_ = nullptr;
    RowGroup* invitesGroup_ = nullptr;
    std::optional<std::vector<TeamInvite>> invitesShown_;
    std::map<std::string, InviteButtons> inviteLines_;
    QWidget* trustCodes_ = nullptr;
    StyledText* error_ = nullptr;
    QWidget* ownerNote_ = nullptr;
    QAbstractButton* leave_ = nullptr;

    // The personal content's blocks.
    QWidget* notice_ = nullptr;
    QAbstractButton* newTeam_ = nullptr;
    QWidget* recordsSlot_ = nullptr;
    QWidget* records_ = nullptr;
    QWidget* myLine_ = nullptr;

    QPointer<QDialog> removing_;
    QPointer<QDialog> handingTo_;
    QPointer<QDialog> leaving_;
    QPointer<QDialog> creating_;
    QPointer<QMessageBox> revokeAlert_;
    std::optional<TeamInvite> revoking_;
};

}  // namespace tarnu
