#pragma once

// The team set-up window: the person who runs a new team invites people on
// its first page, then its ready page leads into the team's drive. It shows
// the team whose id the team model holds as the one being set up, and the
// small rules around it the launcher reads: which steps a team still lacks,
// which teams to offer finishing, the flag that hides a team from that offer.

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/StyledText.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCore/Workspace/DriveList.h"

class QAbstractButton;
class QScrollArea;
class QHBoxLayout;
class QVBoxLayout;

namespace tarnu {

class GlyphField;
class InviteRow;
class TeamScreensHost;
class TeamsModel;
class WorkspaceDrives;

enum class TeamSetupStep { invite, ready };

namespace TeamSetup {
// The key prefix of the per-team flag that hides a team from the launcher's
// offer to finish its set-up, in the shared defaults.
inline constexpr const char* hiddenKeyPrefix = "teamSetupHidden.";

// The team's members other than the signed-in one (compared by exact
// address); every member while nobody is signed in.
std::vector<TeamMember> otherMembers(const TeamsModel& teams, const TeamWorkspace& ws);
std::vector<TeamInvite> invitesOf(const TeamsModel& teams, const TeamWorkspace& ws);
int invitedCount(const TeamsModel& teams, const TeamWorkspace& ws);

bool isDone(TeamSetupStep step, const TeamWorkspace& ws, const TeamsModel& teams);
std::vector<TeamSetupStep> pendingSetupSteps(const TeamWorkspace& ws, const TeamsModel& teams);
// The owners' teams whose set-up the launcher offers to finish, each with its
// next step, in list order; hidden teams are left out.
std::vector<std::pair<TeamWorkspace, TeamSetupStep>> pendingTeamSetups(const TeamsModel& teams);
bool isHidden(const TeamsModel& teams, const std::string& id);
// Writes the hidden flag for a team the model lists; nothing for another id.
void hide(const TeamsModel& teams, const std::string& id);

// The main drive of the list, else its first drive, else none.
std::optional<DriveInfo> teamDrive(const std::vector<DriveInfo>& drives);
QString readySubtitle(int invitedCount);
// "Owner", "Admin", "Member", "Viewer".
QString roleWord(TeamWorkspace::Role role);
// The first character as a person reads it, upper-cased; empty for an empty text.
QString initialOf(const QString& email);
}  // namespace TeamSetup

// Whether a window named "team-setup" is visible.
bool isTeamSetupWindowOpen();

// The launcher's team commands that open the set-up window. They live beside
// the window's rules rather than in the launcher, which sits below the team
// model and cannot read it.
struct TeamCommand {
    enum class Action { setUp, onboarding };
    Action action;
    TeamWorkspace team;
    // "Finish setting up <name>" or "Team onboarding for <name>".
    QString title() const;
    bool operator==(const TeamCommand&) const = default;
};

namespace TeamCommands {
// One finish-set-up command for each team the set-up offer lists, then one
// onboarding command for each team the person can manage, in list order.
std::vector<TeamCommand> commands(const TeamsModel& teams);
// Sets where the window starts, the team being set up, and opens the window
// through the shell's opener, which brings the application forward.
void perform(const TeamCommand& command, TeamScreensHost& host);
// The launcher's hide action on a finish-set-up entry, by workspace id.
void hideSetUp(const TeamsModel& teams, const std::string& workspaceID);
}  // namespace TeamCommands

// A symbol and a line of text of the ready page; only the template's own
// labels are bold, names inside it stay plain.
class SetupLine : public QWidget {
  public:
    SetupLine(const QString& symbol, TextRuns text, QWidget* parent = nullptr);
    StyledText* text() const { return text_; }

  private:
    StyledText* text_;
};

// The invite page: who is on the team, the invite row, the two ways to invite.
class TeamInviteStep : public QWidget {
  public:
    TeamInviteStep(TeamScreensHost& host, TeamWorkspace ws, QWidget* parent = nullptr);
    InviteRow* inviteRow() const { return invite_; }
    QScrollArea* peopleScroller() const { return scroller_; }
    // The detail of each listed row, in order ("Member", "Invited · Viewer").
    QStringList rowDetails() const;

  private:
    void fillRows();
    TeamScreensHost& host_;
    TeamWorkspace ws_;
    InviteRow* invite_;
    QVBoxLayout* rows_;
    QScrollArea* scroller_;
    QStringList details_;
};

// The ready page: the team's tile, how many are invited and its drive.
class TeamReadyStep : public QWidget {
  public:
    TeamReadyStep(TeamScreensHost& host, TeamWorkspace ws, QWidget* parent = nullptr);
    QString subtitle() const { return subtitle_; }
    // The summary lines as read, in order.
    std::vector<TextRuns> lines() const { return lines_; }

  private:
    void fill();
    TeamScreensHost& host_;
    TeamWorkspace ws_;
    QVBoxLayout* layout_;
    QString subtitle_;
    std::vector<TextRuns> lines_;
};

// The progress dots: the current step's 28-point capsule, the others dots.
// The progress dots: the current step's capsule 28 points wide, the others
// 6. A change of step moves the wide capsule with the quick spring.
class SetupDots : public QWidget {
  public:
    explicit SetupDots(QWidget* parent = nullptr);
    void setCurrent(int index, const Animation& animation = Animation::immediate);
    QSize sizeHint() const override { return {28 + 6 + 6, 6}; }
    // The capsule widths drawn now.
    std::vector<double> widths() const;
    bool moving() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    int current_ = 0;
    AnimatedValue position_;
};

class TeamSetupWindow : public QWidget {
  public:
    static constexpr const char* windowID = "team-setup";
    // Set by an opener just before it opens the window; read and cleared when
    // the window comes on screen.
    static inline bool startsAtFirstStep = false;

    struct Preview {
        TeamWorkspace team;
        TeamSetupStep step;
        // The glyph field's generator, so that a render draws the same
        // backdrop every time; a random one when nothing.
        std::optional<std::uint64_t> seed;
    };
    explicit TeamSetupWindow(TeamScreensHost& host, std::optional<Preview> preview = std::nullopt,
                             QWidget* parent = nullptr);

    std::optional<TeamWorkspace> team() const;
    TeamSetupStep step() const { return step_; }
    QWidget* page() const { return page_; }
    QAbstractButton* primaryButton() const { return primary_; }
    GlyphField* glyphField() const { return field_; }
    StyledText* settingUpText() const { return settingUp_; }
    SetupDots* dots() const { return dots_; }
    // The picture of the page that went, while the page change runs.
    QWidget* leavingPage() const { return leaving_; }
    // How far the new page has come in (0 to 1), at the shared view clock.
    double pageShown() const;
    // "Continue" and "Open Drive".
    void next();
    // Called for "Open Drive" once a drive was asked to open (tests wait on it).
    std::function<void()> onOpened;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void rebuild();
    void openDrive();
    // The page change to the step just built: `picture` of the page that
    // went, drawn where it was, fades out sinking while the new page rises.
    void movePages(QPixmap picture, QRect place, const Animation& animation);
    void applyPageMotion();
    TeamScreensHost& host_;
    std::optional<Preview> preview_;
    TeamSetupStep step_ = TeamSetupStep::invite;
    bool shown_ = false;
    std::optional<std::string> builtFor_;
    std::optional<TeamSetupStep> builtStep_;
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
    QWidget* page_ = nullptr;
    QAbstractButton* primary_ = nullptr;
    StyledText* settingUp_ = nullptr;
    SetupDots* dots_ = nullptr;
    GlyphField* field_ = nullptr;
    QHBoxLayout* pageArea_ = nullptr;
    QPointer<QWidget> leaving_;
    QRect leavingPlace_;
    AnimatedValue pageMotion_{1};
    QMetaObject::Connection pageFrames_;
};

}  // namespace tarnu
