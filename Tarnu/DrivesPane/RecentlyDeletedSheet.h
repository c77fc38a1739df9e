#pragma once

// The Recently deleted sheet: the deleted files and folders of the drives
// kept in step here, each with Restore and Delete now, over its model. A
// design-system sheet laid over the window it is presented in, so it draws
// off screen like every other screen.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "Tarnu/DrivesPane/RecentlyDeletedModel.h"

class QVBoxLayout;

namespace tarnu {

class RecentlyDeletedSheet : public QWidget {
    Q_OBJECT
  public:
    static constexpr int width = 600;
    static constexpr int height = 520;

    // Asks the person to confirm a permanent deletion; true to go on.
    using Confirm = std::function<bool(QWidget* parent, const QString& title, const QString& message)>;

    // Gathers at once. `onDone` closes the sheet ("Done", Escape).
    RecentlyDeletedSheet(std::shared_ptr<RecentlyDeletedHost> host, std::function<void()> onDone,
                         QWidget* parent = nullptr);

    RecentlyDeletedModel* model() const { return model_; }
    // Replaces the confirmation alert (tests).
    void setConfirm(Confirm confirm) { confirm_ = std::move(confirm); }
    // The alert's title for one entry.
    static QString confirmTitle(const RecentlyDeletedEntry& entry);

    // Lays a sheet over `window`, dimming it, and removes it when done.
    static RecentlyDeletedSheet* present(QWidget* window, std::shared_ptr<RecentlyDeletedHost> host,
                                         std::function<void()> closed = {});

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void rebuild();
    QWidget* makeRow(const RecentlyDeletedEntry& entry, bool last);
    void confirmDelete(const RecentlyDeletedEntry& entry);

    RecentlyDeletedModel* model_;
    std::function<void()> onDone_;
    Confirm confirm_;
    QVBoxLayout* list_;
    QWidget* listArea_ = nullptr;
    QWidget* error_;
};

}  // namespace tarnu
