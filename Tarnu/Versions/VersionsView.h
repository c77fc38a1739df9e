#pragma once

// What the versions panel shows: a card with the file's name and how many
// versions it keeps, the current content and each earlier version with its
// time, device and size, the two actions on each earlier version, the
// model's refusal or error, and "Done". It reads the model and calls its
// actions; beyond the pending close after a restore it keeps no state, and
// it rebuilds itself from the model whenever the model changes.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Versions/VersionFormat.h"
#include "Tarnu/Versions/VersionsModel.h"

class QVBoxLayout;

namespace tarnu {

class VersionsView : public QWidget {
  public:
    // The panel closes this long after a restore.
    static constexpr double closeAfterRestore = 1.2;

    VersionsView(VersionsModel* model, std::function<void()> onDone, DateStyle dateStyle = {},
                 QWidget* parent = nullptr);

    // "1 earlier version", "12 earlier versions", "Previous versions".
    static QString countLine(std::size_t versions);
    // The device name when there is one and the size, joined by " · ".
    static QString detailLine(const std::string& deviceName, std::uint64_t size);

    // Builds the card from the model now (changes of the model do it on the
    // next turn of the main loop).
    void rebuild();

  private:
    enum class Trailing { actions, progress, restored };

    void scheduleRebuild();
    QWidget* buildCard();
    QWidget* buildRow(const QString& time, const QString& detail, QWidget* trailing);
    QWidget* buildTrailing(const SyncVersion& version);
    Trailing trailingOf(const SyncVersion& version) const;

    QPointer<VersionsModel> model_;
    std::function<void()> onDone_;
    DateStyle dateStyle_;
    QVBoxLayout* outer_ = nullptr;
    QWidget* card_ = nullptr;
    bool rebuildPending_ = false;
    // What each version row showed last, to fade the control that changed.
    std::map<UUID, Trailing> shown_;
    Delay closing_;
};

}  // namespace tarnu
