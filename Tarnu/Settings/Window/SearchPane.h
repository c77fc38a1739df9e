#pragma once

// The Search pane: how much of the personal drive this computer has indexed
// and labelled by content, a fresh start of the launcher's index, and the
// labelling of older photos and videos.

#include <QObject>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <optional>

#include "Tarnu/Settings/Kit/CatalogStats.h"

class QVBoxLayout;

namespace tarnu {

// What the pane needs of the root model, which the shell implements. Main
// thread only.
class SearchSource : public QObject {
    Q_OBJECT
  public:
    struct Backfill {
        int pending = 0;
        std::uint64_t downloadBytes = 0;
        bool running = false;
        int done = 0;
        int total = 0;
        bool operator==(const Backfill&) const = default;
    };
    virtual Backfill backfill() const = 0;
    // Recomputes the pending files (the pane came on screen).
    virtual void refreshBackfill() = 0;
    // Connects the personal drive when needed, then labels its older files.
    virtual void labelNow() = 0;
    virtual void stopLabelling() = 0;
    // Starts the launcher's drive index afresh; false when the launcher has
    // no index here.
    virtual bool rebuildLauncherIndex() { return false; }
    // What one statistics read computes.
    virtual CatalogStatsReader::Load statsLoad() const { return {}; }

  signals:
    void backfillChanged();
};

class SearchPane : public QWidget {
    Q_OBJECT
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::string_view footnoteText = "The index stays on this computer.";

    explicit SearchPane(SearchSource& source, QWidget* parent = nullptr, Clock clock = {});

    // The share of the bar: 0 with nothing indexed, at most 1.
    static double labelledFraction(const CatalogStats& stats);

    void rebuild();
    const CatalogStats& stats() const { return stats_; }
    CatalogStatsReader* statsReader() const { return reader_; }
    const std::optional<std::chrono::system_clock::time_point>& rebuilt() const { return rebuilt_; }

  protected:
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    void redraw();

    SearchSource& source_;
    Clock clock_;
    CatalogStatsReader* reader_;
    CatalogStats stats_;
    std::optional<std::chrono::system_clock::time_point> rebuilt_;
    QVBoxLayout* column_;
    QWidget* content_ = nullptr;
};

}  // namespace tarnu
