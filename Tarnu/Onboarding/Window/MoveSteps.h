#pragma once

// The first move of big files and the page that ends the ordinary set-up:
// the move page (the four biggest files, ticked or not, then their way into
// the drive), the one-line summary of that move, and the ready page with the
// summary or the tray hint. The pages only read the mover and the flow; the
// footer's Move button is the flow's.

#include <QWidget>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarnu/Onboarding/Window/OnboardingFlow.h"
#include "Tarnu/Onboarding/Window/OnboardingTexts.h"

class QVBoxLayout;

namespace tarnu {

class DesignButton;

namespace MoveTexts {

// One row of the move list.
struct Row {
    OnboardingMover::Candidate candidate;
    // None while nothing is moving.
    std::optional<Mover::Step> step;
    bool checked = false;
    bool operator==(const Row&) const = default;
};
// The moving items' first four, shown unticked; else the first four
// candidates, ticked by `checked`; else nothing.
std::vector<Row> rows(const OnboardingMover& mover, const std::set<std::string>& checked);
// The row's name and the folder a person reads ("~/Movies" inside `home`).
std::string fileName(const std::string& path);
std::string folder(const std::string& path, const std::string& home);

// The summary's case: the first that holds.
enum class Summary { moving, moved, trashed, nothingMoved };
Summary summary(const OnboardingMover& mover);
// Its sentence, sizes in the file byte-count style.
std::string summaryText(const OnboardingMover& mover);

// The tray hint of the ready page; keys that are not bound are not offered,
// and a desktop that shows no tray is not sent to one.
std::string trayHint(LauncherKeys keys, LauncherKeysState state = LauncherKeysState::bound, bool trayShown = true);
// Ready and in the sidebar only once the drive is mounted.
OnboardingTexts::Headline ready(bool fskitEnabled, bool driveMounted);
OnboardingTexts::Headline move(bool moving);
inline constexpr const char* moveNote = "Each original stays here until its copy is uploaded and checked.";

}  // namespace MoveTexts

// One file of the move list: tick box, file symbol, name over folder, and
// the size; while it moves, its step's label (and a bar while it copies or
// uploads) in place of the tick. The whole row is the hit area.
class MoveFileRow : public QWidget {
    Q_OBJECT
  public:
    explicit MoveFileRow(MoveTexts::Row row, std::string home, QWidget* parent = nullptr);
    const MoveTexts::Row& row() const { return row_; }
    QSize sizeHint() const override;

  signals:
    void clicked();

  protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    MoveTexts::Row row_;
    std::string home_;
};

class MoveStep : public QWidget {
  public:
    explicit MoveStep(OnboardingFlow& flow, QWidget* parent = nullptr);
    const std::vector<MoveFileRow*>& rowViews() const { return rows_; }

  private:
    void rebuild();

    OnboardingFlow& flow_;
    QWidget* headline_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    std::vector<MoveFileRow*> rows_;
    std::optional<bool> builtMoving_;
};

// The move's one-line status in a capsule; "Move Originals to Trash" while
// moved originals are still here.
class MoveSummary : public QWidget {
  public:
    explicit MoveSummary(OnboardingMover& mover, QWidget* parent = nullptr);
    MoveTexts::Summary shown() const { return shown_; }
    DesignButton* trashButton() const { return trash_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void rebuild();

    OnboardingMover& mover_;
    MoveTexts::Summary shown_{};
    DesignButton* trash_ = nullptr;
};

class ReadyStep : public QWidget {
  public:
    explicit ReadyStep(OnboardingFlow& flow, QWidget* parent = nullptr);

  private:
    void rebuild();

    OnboardingFlow& flow_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* bottom_ = nullptr;
    std::optional<bool> builtSummary_;
};

}  // namespace tarnu
