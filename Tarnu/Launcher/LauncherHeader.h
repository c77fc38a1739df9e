#pragma once

#include <QLineEdit>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Launcher/LauncherRows.h"
#include "TarnuCore/Workspace/DriveList.h"

class QHBoxLayout;
class QGraphicsOpacityEffect;

namespace tarnu {

class LauncherModel;
class Text;
class IconButton;
class BracketMark;

// The texts of the header, by screen.
std::string launcherScreenTitle(const LauncherModel& model);
std::string launcherFieldPrompt(const LauncherModel& model, bool hinting);
// The drives big files can be moved into: the personal list's live drives
// (a drive marked deleted is never one), the main drive alone while none is
// loaded.
std::vector<DriveInfo> moveTargets(LauncherModel& model);
// "To " and the target's name ("Tarnu" when the target is not among them).
std::string moveTargetLabel(LauncherModel& model);

// The header bar's content: the mark or the back button, the screen's title
// and the launcher's one text field, and the trailing chip, move target or
// key hint. It holds no state of its own: `refresh` rebuilds it from the
// model. A change of screen springs the leading inset to its new value and
// fades in the leading part and the title that changed (on the view clock;
// at once under reduce motion).
class LauncherHeader : public QWidget {
    Q_OBJECT
  public:
    LauncherHeader(LauncherModel& model, QWidget* parent = nullptr);

    QLineEdit* field() const { return field_; }
    IconButton* backButton() const { return back_; }
    BracketMark* mark() const { return mark_; }
    Text* titleText() const { return title_; }
    QWidget* trailing() const { return trailing_; }
    // What the trailing part is now: "chip", "hint", "menu", "key" (tests).
    const QString& trailingKind() const { return trailingKind_; }
    double fieldOpacity() const;
    // The hint flag of the getting-started checklist, which the shell owns.
    void setHinting(bool hinting);

    void refresh();
    void goBack();

    // The leading inset and the fades now (they spring after a screen change).
    int leadingInset() const;
    double leadingOpacity() const;
    double titleOpacity() const;

  private:
    void setTrailing(QWidget* widget, const QString& kind, const QString& key);
    void applyMotion();

    LauncherModel& model_;
    bool hinting_ = false;
    QHBoxLayout* row_;
    BracketMark* mark_;
    IconButton* back_;
    Text* title_;
    QLineEdit* field_;
    QGraphicsOpacityEffect* fieldFade_;
    QWidget* trailing_ = nullptr;
    QString trailingKind_;
    // What the trailing widget was built for, so a refresh keeps it.
    QString trailingKey_;
    // The screen and title last drawn; none before the first refresh.
    std::optional<LauncherScreen::Case> drawnScreen_;
    QString drawnTitle_;
    AnimatedValue inset_{22};
    AnimatedValue leadingFade_{1};
    AnimatedValue titleFade_{1};
    Delay motionStep_;
};

}  // namespace tarnu
