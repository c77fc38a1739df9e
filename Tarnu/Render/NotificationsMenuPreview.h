#pragma once

// The team notifications as the tray's menu lists them, drawn as one still
// picture for the collaboration renders: a row per notification in the
// model's order, a hairline, and "Mark All as Read", on the raised surface
// with a hairline edge. It reacts to nothing; the real menu is the tray's.

#include <QWidget>

namespace tarnu {

class CollabModel;

class NotificationsMenuPreview : public QWidget {
  public:
    static constexpr int width = 520;
    static constexpr int rowHeight = 24;
    static constexpr double fontSize = 13;
    static constexpr double radius = 10;
    static constexpr const char* markAllText = "Mark All as Read";

    explicit NotificationsMenuPreview(const CollabModel& model, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace tarnu
