#pragma once

// The screens around a person's records and trusting the service: the sheet
// that confirms trusting the service for a team, the card shown when this
// computer lacks the records, the sheet that starts over with new keys and
// the note of the join step for people who used Teams elsewhere.

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Tarnu/Design/StyledText.h"
#include "TarnuCore/TeamService/HistorySplits.h"
#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {

class StyledText;
class TeamScreensHost;
class TeamSheet;
class TeamsModel;

// A confirmation sheet with one danger button; its frame follows the
// model's error text and its own busy state.
class ConfirmSheet : public QWidget {
  public:
    TeamSheet* frame() const { return frame_; }
    QAbstractButton* actionButton() const { return action_; }
    bool working() const { return working_; }

  protected:
    ConfirmSheet(TeamScreensHost& host, std::function<void()> onDone, QWidget* parent);
    // Draws the frame with the model's error and the busy state.
    void rebuild();
    // Runs `start` once; its answer true closes the sheet.
    using Finish = std::function<void(bool)>;
    void run();

    virtual TextRuns title() const = 0;
    virtual QString detail() const = 0;
    virtual QString actionTitle() const = 0;
    virtual void start(Finish finish) = 0;

    TeamScreensHost& host_;
    std::function<void()> onDone_;

  private:
    bool working_ = false;
    TeamSheet* frame_ = nullptr;
    QAbstractButton* action_ = nullptr;
};

// Confirms that this computer trusts the service for one team. Turning it off
// needs no sheet.
class TrustServiceSheet : public ConfirmSheet {
  public:
    TrustServiceSheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone, QWidget* parent = nullptr);

  protected:
    TextRuns title() const override;
    QString detail() const override;
    QString actionTitle() const override { return "Trust the service"; }
    void start(Finish finish) override;

  private:
    TeamWorkspace ws_;
};

class StartOverSheet : public ConfirmSheet {
  public:
    explicit StartOverSheet(TeamScreensHost& host, std::function<void()> onDone, QWidget* parent = nullptr);

  protected:
    TextRuns title() const override { return plainRuns("Start over with new keys?"); }
    QString detail() const override;
    QString actionTitle() const override { return "Start over"; }
    void start(Finish finish) override;
};

// The warning card shown when this computer lacks the person's records, with
// restore and start-over.
class RecordsCard : public QWidget {
  public:
    explicit RecordsCard(TeamScreensHost& host, QWidget* parent = nullptr);

    static QString titleFor(RecordsState state);
    static QString detailFor(RecordsState state);
    // The error the card repeats: any but the two the card already says.
    static std::optional<QString> shownError(const std::optional<std::string>& lastError);

    StyledText* errorLine() const { return error_; }
    QAbstractButton* restoreButton() const { return restore_; }
    QAbstractButton* startOverButton() const { return startOver_; }
    bool working() const { return working_; }
    // The start-over sheet while it is open.
    StartOverSheet* startOverSheet() const { return sheet_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void rebuild();

    TeamScreensHost& host_;
    bool working_ = false;
    QWidget* body_ = nullptr;
    StyledText* error_ = nullptr;
    QAbstractButton* restore_ = nullptr;
    QAbstractButton* startOver_ = nullptr;
    QPointer<StartOverSheet> sheet_;
};

// One line for the join step when Teams was never set up here; draws nothing
// in any other state.
class TeamsSetupNote : public QWidget {
  public:
    explicit TeamsSetupNote(TeamScreensHost& host, QWidget* parent = nullptr);
    QAbstractButton* restoreButton() const { return restore_; }

  private:
    void rebuild();
    TeamScreensHost& host_;
    QWidget* body_ = nullptr;
    QAbstractButton* restore_ = nullptr;
};

}  // namespace tarnu
