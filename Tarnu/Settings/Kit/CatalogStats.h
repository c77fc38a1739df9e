#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

// Figures about the personal drive as this computer sees it, for the
// Search, Workspace and Advanced panes.
struct CatalogStats {
    int uploadedFiles = 0;
    std::uint64_t uploadedBytes = 0;
    // Of the uploaded bytes, those inside a folder named "Proxy" (any case).
    std::uint64_t proxyBytes = 0;
    int pending = 0;   // writing or pending
    int indexed = 0;   // every state but deleting and localOnly, folders included
    int labelled = 0;  // labels.json entries with a label or recognised text
    // catalog.json's modification time, read whether or not it decodes.
    std::optional<std::chrono::system_clock::time_point> updated;

    bool operator==(const CatalogStats&) const = default;

    // Reads the personal drive's catalog.json and labels.json afresh; never
    // fails (anything unreadable counts as empty). Blocking: readers call it
    // off the main thread.
    static CatalogStats load();
    // The same over the given files (nothing: none).
    static CatalogStats load(const std::optional<std::filesystem::path>& catalog,
                             const std::optional<std::filesystem::path>& labels);
};

// Keeps a pane's copy of the figures fresh while the pane is on screen: a
// read when it appears, written whatever it finds, then a read every
// `interval` seconds of the view clock, written only when the figures
// changed. Reads run on a worker, one at a time, so a large catalogue never
// holds up the main thread; the main thread only compares and publishes.
class CatalogStatsReader : public QObject {
    Q_OBJECT
  public:
    static constexpr double interval = 5;
    using Load = std::function<CatalogStats()>;

    // `load`: what one read computes (`CatalogStats::load()` by default); it
    // runs on a worker and may outlive the reader, so it owns what it uses.
    explicit CatalogStatsReader(QObject* parent = nullptr, Load load = {});
    ~CatalogStatsReader() override;

    const CatalogStats& stats() const { return stats_; }
    // The pane came on screen / left it.
    void appear();
    void disappear();
    // A read is under way.
    bool reading() const { return outstanding_ > 0; }
    // Reads finished so far, for tests.
    int completedReads() const { return completed_; }

  signals:
    // `stats()` was written.
    void statsChanged();

  private:
    void startRead(bool always);
    void finished(CatalogStats stats, bool always, std::uint64_t generation);
    void schedule();

    Load load_;
    CatalogStats stats_;
    bool visible_ = false;
    int outstanding_ = 0;
    // A read that finishes after the pane left is dropped.
    std::uint64_t generation_ = 0;
    int completed_ = 0;
    Delay tick_;
    std::jthread worker_;
};

}  // namespace tarnu
