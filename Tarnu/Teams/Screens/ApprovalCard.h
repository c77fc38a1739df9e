#pragma once

// The card with which an admin lets in a person who accepted an e-mailed
// invite: six digits the person reads out, or their key compared instead, or
// a decline. While the joiner's application has not produced its digits the
// card asks again every 3 seconds on the view clock, and only then; the
// following belongs to the card and stops with it. Every request goes
// through the team model's action runner; an answer that arrives after the
// card closed writes nothing. The typed code and key go to the service as
// typed and are never logged.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/ViewClock.h"
#include "TarnuCore/Teams/TeamTypes.h"

class QAbstractButton;
class QLineEdit;

namespace tarnu {

class BusyLabel;
class TeamScreensHost;
class Text;

class ApprovalCard : public QWidget {
  public:
    ApprovalCard(TeamScreensHost& host, TeamWorkspace ws, TeamApproval approval, QWidget* parent = nullptr);
    // The card's own state as it opens, for previews that show a given
    // step; a card opened from the team pane starts from these defaults.
    // The field is never focused by it.
    struct Start {
        std::optional<EmailCodeStep> step;
        QString typed;
        bool comparingKey = false;
        QString typedKey;
        std::optional<QString> problem;
    };
    ApprovalCard(TeamScreensHost& host, TeamWorkspace ws, TeamApproval approval, Start start,
                 QWidget* parent = nullptr);

    // The pause between two passes of the following.
    static constexpr double followSeconds = 3;

    // The title: the joiner's address in bold (from the template), then the
    // invitation sentence with the team's name.
    static TextRuns titleFor(const TeamApproval& approval, const std::string& team);
    // The middle's text for the current state (the key comparison's request
    // while comparing keys).
    QString middleText() const;
    // Whether the main button can be pressed now, and its title.
    bool mainEnabled() const;
    QString mainTitle() const;

    // The actions a person takes.
    void pressMain();
    void compareKeyInstead();
    void decline();

    const TeamApproval& approval() const { return approval_; }
    const std::optional<EmailCodeStep>& step() const { return step_; }
    bool comparingKey() const { return comparingKey_; }
    bool working() const { return working_; }
    const std::optional<QString>& problem() const { return problem_; }
    bool following() const { return follow_.pending(); }

    StyledText* title() const { return title_; }
    StyledText* middle() const { return middle_; }
    StyledText* problemLine() const { return problemLine_; }
    QLineEdit* codeField() const { return codeField_; }
    QLineEdit* keyField() const { return keyField_; }
    QAbstractButton* compareButton() const { return compare_; }
    QAbstractButton* declineButton() const { return decline_; }
    QAbstractButton* mainButton() const { return main_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void check();
    void addWithCode();
    void addWithKey();
    void setStep(std::optional<EmailCodeStep> step);
    void setWorking(bool value);
    // The runner's message moved onto the card.
    void takeProblem();
    // Starts (or stops) the following for the current state.
    void follow();
    void followPass();
    void render();

    TeamScreensHost& host_;
    TeamWorkspace ws_;
    TeamApproval approval_;
    std::optional<EmailCodeStep> step_;
    bool comparingKey_ = false;
    std::optional<QString> problem_;
    bool working_ = false;
    // Each start of the following counts up; a pass answered for an older
    // one is dropped.
    std::uint64_t followRun_ = 0;
    Delay follow_;

    StyledText* title_ = nullptr;
    StyledText* middle_ = nullptr;
    QWidget* keyText_ = nullptr;
    StyledText* problemLine_ = nullptr;
    QLineEdit* codeField_ = nullptr;
    QWidget* codeBox_ = nullptr;
    QLineEdit* keyField_ = nullptr;
    QWidget* keyBox_ = nullptr;
    QAbstractButton* compare_ = nullptr;
    QAbstractButton* decline_ = nullptr;
    QAbstractButton* main_ = nullptr;
    BusyLabel* busy_ = nullptr;
    Text* mainText_ = nullptr;
};

}  // namespace tarnu
