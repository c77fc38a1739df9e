#pragma once

// The settings window's notifications pane: for each team whether this
// computer shows its notifications, and the account's e-mail digest. The
// pane holds no data: the switches read the collaboration model's per-team
// setting and the picker its digest, which is read again each time the pane
// shows.

#include <QStackedLayout>
#include <QWidget>
#include <vector>

#include "Tarnu/Collaboration/CollabModel.h"

class QVBoxLayout;

namespace tarnu {

class MenuPicker;
class Switch;
class Text;

class NotificationsPane : public QWidget {
  public:
    static constexpr const char* teamDetail = "Mentions, replies, and comments on files you added.";
    static constexpr const char* emailTitle = "Email when you're away";
    static constexpr const char* emailDetail =
        "If something's unread for 15 minutes. At most one an hour, without file names or text.";
    static constexpr const char* footnote = "Tarnu's service sees who and when, never what was said.";
    static constexpr const char* noTeamsTitle = "Notifications come with teams";
    static constexpr const char* noTeamsDetail = "Mentions, replies and comments on your files.";
    // The picker's options, in the order of the digest's cases.
    static QStringList digestOptions();

    explicit NotificationsPane(CollabModel& model, QWidget* parent = nullptr);

    // The shown controls, for tests.
    const std::vector<Switch*>& switches() const { return switches_; }
    MenuPicker* digestPicker() const { return picker_; }
    Text* digestPlaceholder() const { return placeholder_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void rebuild();
    void followDigest();

    CollabModel& model_;
    QVBoxLayout* column_;
    QWidget* body_ = nullptr;
    std::vector<Switch*> switches_;
    MenuPicker* picker_ = nullptr;
    Text* placeholder_ = nullptr;
};

}  // namespace tarnu
