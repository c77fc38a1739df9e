#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Launcher/LauncherHost.h"

class QHBoxLayout;
class QLabel;

// The footer bar under the launcher's list: the drive button, the help line
// and the floating group of actions that fit the moment. What it says and
// offers is computed here from the model alone, so the tables can be checked
// without drawing; the bar only lays the result out.
namespace tarnu {

class LauncherModel;

// One entry of a footer group. A click runs `click` and nothing else.
struct FooterItem {
    enum class Look { action, pill };
    std::string title;
    std::string keys;
    bool primary = false;
    bool destructive = false;
    Look look = Look::action;
    // A divider stands before this item.
    bool dividerBefore = false;
    std::function<void()> click;
};

struct FooterGroup {
    enum class Kind { none, row, backFromActions, confirm, activity, move, naming };
    Kind kind = Kind::none;
    std::vector<FooterItem> items;
};

// The help line for the screen, the selection and the picks.
std::string footerHint(LauncherModel& model, const LauncherUploads& uploads);
// Names the group showing and its items; the slot animates when it changes.
std::string footerKey(LauncherModel& model, const LauncherUploads& uploads);
// The group for the moment; clicks that dismiss the panel call `onDone`.
FooterGroup footerGroup(LauncherModel& model, const LauncherUploads& uploads, std::function<void()> onDone);

// One footer action: its title and key cap, primary and destructive looks.
class FooterActionView : public QWidget {
    Q_OBJECT
  public:
    FooterActionView(const FooterItem& item, QWidget* parent = nullptr);
    const FooterItem& item() const { return item_; }
    QSize sizeHint() const override;

  signals:
    void clicked();

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    FooterItem item_;
};

// The bar itself: rebuilt from the model whenever what it reads changes.
class LauncherFooterBar : public QWidget {
    Q_OBJECT
  public:
    LauncherFooterBar(LauncherModel& model, std::function<void()> onDone, QWidget* parent = nullptr);

    QString hint() const;
    const std::string& key() const { return key_; }
    QWidget* driveButton() const { return driveButton_; }
    // The card holding the group's items; hidden when there is no group.
    QWidget* groupCard() const { return card_; }
    std::vector<FooterActionView*> actionViews() const;
    QWidget* moveButton() const { return moveButton_; }
    // The group card's opacity now: it fades in when the key changes, unless
    // motion is reduced or the panel is not presented.
    double groupOpacity() const;

    void refresh();

  private:
    void rebuildGroup(const FooterGroup& group);
    void fadeStep();

    LauncherModel& model_;
    std::function<void()> onDone_;
    QWidget* driveButton_;
    QLabel* hint_;
    QWidget* card_;
    QHBoxLayout* cardRow_;
    QWidget* moveButton_ = nullptr;
    std::string key_;
    AnimatedValue fade_{1};
    Delay fadeDelay_;
    bool built_ = false;
};

}  // namespace tarnu
