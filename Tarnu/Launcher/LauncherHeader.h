#pragma once

#include <QLineEdit>
#include <QWidget>
#include <string>
#include <vector>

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
// The drives big files can be moved into: the personal list's live drives,
// the main drive alone while none is loaded.
std::vector<DriveInfo> moveTargets(LauncherModel& model);
// "To " and the target's name ("Tarnu" when the target is not among them).
std::string moveTargetLabel(LauncherModel& model);

// The header bar's content: the mark or the back button, the screen's title
// and the launcher's one text field, and the trailing chip, move target or
// key hint. It holds no state of its own: `refresh` rebuilds it from the model.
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

  private:
    void setTrailing(QWidget* widget, const QString& kind, const QString& key);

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
};

}  // namespace tarnu
