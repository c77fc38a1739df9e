#pragma once

#include <QLineEdit>
#include <QWidget>
#include <functional>

class QLabel;

namespace tarnu {

class LauncherModel;

// The launcher's content as the panel hosts it. This least form shows the
// search field (writing the model's field text), the selected row's title and
// a pending confirmation, so the panel can be driven until the full view
// with its rows, entrance and actions list comes.
class LauncherView : public QWidget {
    Q_OBJECT
  public:
    LauncherView(LauncherModel& model, std::function<void()> onDone, QWidget* parent = nullptr);
    QLineEdit* field() const { return field_; }

  private:
    void refresh();

    LauncherModel& model_;
    std::function<void()> onDone_;
    QLineEdit* field_;
    QWidget* card_;
    QLabel* line_;
};

}  // namespace tarnu
