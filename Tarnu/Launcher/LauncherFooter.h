#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Launcher/LauncherHost.h"

class QHBoxLayout;

// The footer bar under the launcher's list: the drive button, the help line
// and the floating group of actions that fit the moment. What it says and
// offers is computed here from the model alone, so the tables can be checked
// without drawing; the bar only lays the result out.
namespace tarnu {

class ElidedLine;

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
    // The group as drawn now. When the key changes the capsule springs from
    // its width to the new items' width while they fade in; a group that
    // comes or goes fades the whole card. At once under reduced motion or
    // while the panel is not presented.
    int groupWidth() const;
    double groupOpacity() const;
    bool groupMoving() const;

    void refresh();

  private:
    // Puts the group's items in the card; returns their width with the padding.
    int rebuildGroup(const FooterGroup& group);
    void step();
    void finishLeaving();

    LauncherModel& model_;
    std::function<void()> onDone_;
    QWidget* driveButton_;
    ElidedLine* hint_;
    QWidget* card_;
    // The items at their own width against the card's trailing edge, so
    // they stand where they end up while the capsule moves around them.
    QWidget* items_;
    QHBoxLayout* cardRow_;
    QWidget* moveButton_ = nullptr;
    std::string key_;
    AnimatedValue width_{0};
    AnimatedValue cardFade_{1};
    AnimatedValue itemsFade_{1};
    // The card fades out with the items of the group that went.
    bool leaving_ = false;
    Delay stepDelay_;
    bool built_ = false;
};

}  // namespace tarnu
