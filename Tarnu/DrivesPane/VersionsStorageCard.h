#pragma once

// The Workspace pane's card of what earlier versions and deleted files of
// the personal drive take, with the way into Recently deleted.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "Tarnu/DrivesPane/RecentlyDeletedSheet.h"

namespace tarnu {

class Text;

class VersionsStorageCard : public QWidget {
    Q_OBJECT
  public:
    static constexpr std::string_view explanationText =
        "Earlier versions and deleted files stay for 30 days. They count toward your storage.";

    // `makeHost` gives the sheet what it needs each time it opens.
    VersionsStorageCard(std::uint64_t keptBytes, std::function<std::shared_ptr<RecentlyDeletedHost>()> makeHost,
                        QWidget* parent = nullptr);

    // The uploader's kept size of the personal drive changed.
    void setKeptBytes(std::uint64_t bytes);
    // A drive's live sync finished: an open sheet gathers again.
    void listChanged();
    // Opens the Recently deleted sheet over the window.
    void showDeleted();

    QString title() const;
    RecentlyDeletedSheet* sheet() const { return sheet_; }

  private:
    Text* title_;
    std::function<std::shared_ptr<RecentlyDeletedHost>()> makeHost_;
    QPointer<RecentlyDeletedSheet> sheet_;
};

}  // namespace tarnu
