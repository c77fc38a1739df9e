// The volume's background work after it is built: the one-second results
// timer (woken early by new result records) and the warming of the newest stored media files.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "FileSystemExtension/BackgroundWork.h"
#include "FileSystemExtension/PlaybackWarming.h"
#include "FileSystemExtension/ResultsWatch.h"
#include "FileSystemExtension/TarnuVolume.h"
#include "FileSystemExtension/VolumeLog.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reader/ReaderConfig.h"

namespace tarnu {

namespace {

std::string lowerExtension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string extension(name.substr(dot + 1));
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

// One step of a tick; a failure is logged and the next step runs.
template <typename Step>
void guarded(const char* what, const DriveScope& scope, Step step) {
    try {
        step();
    } catch (const std::exception& failure) {
        volumeLog().error(fmt::format("drive {}: {} failed: {}", scope.id.lowercased(), what, failure.what()));
    }
}

}  // namespace

void TarnuVolume::start() {
    {
        std::lock_guard guard(lock);
        deferSeeds_ = true;
    }
    useStagingSpares();
    startCatalogSaver();
    startResultsTimer();
    warm();
}

// Between the results watch and the timer's thread: a wake asked for while
// the thread is busy is kept for it, and one asked for while it sleeps ends
// the sleep through the sleep's own stop token, which every clock honours.
struct TarnuVolume::ResultsWake {
    std::mutex mutex;
    bool due = false;           // guarded by mutex
    std::stop_source sleeping;  // guarded by mutex; the current sleep's

    void wake() {
        std::lock_guard guard(mutex);
        due = true;
        sleeping.request_stop();
    }
};

void TarnuVolume::startResultsTimer() {
    if (timer_.joinable()) return;
    auto wake = std::make_shared<ResultsWake>();
    timer_ = std::jthread([weak = weak_from_this(), clock = clock, wake](std::stop_token stop) {
        auto next = clock->now() + std::chrono::seconds(1);
        while (!stop.stop_requested()) {
            bool early = false;
            std::stop_source sleep;
            {
                std::lock_guard guard(wake->mutex);
                wake->sleeping = sleep;
                early = std::exchange(wake->due, false);
            }
            if (!early) {
                std::stop_callback onStop(stop, [&] { sleep.request_stop(); });
                try {
                    clock->sleepUntil(next, sleep.get_token());
                } catch (const CancellationError&) {
                    if (stop.stop_requested()) return;
                    std::lock_guard guard(wake->mutex);
                    wake->due = false;
                    early = true;
                }
            }
            auto volume = weak.lock();
            if (!volume) return;
            if (early) {
                // New records alone: the tick keeps its one-second pace.
                guarded("taking upload results", volume->scope, [&] { volume->applyResults(); });
                continue;
            }
            volume->tick();
            // A tick that ran long is not made up for with a burst of ticks.
            next = std::max(next, clock->now() - std::chrono::seconds(1)) + std::chrono::seconds(1);
        }
    });
    // Records are taken in soon after they appear, between ticks and on the
    // timer's thread, so never at the same time as a tick.
    if (auto folder = scope.resultsFolder())
        resultsWatch_ =
            std::make_unique<ResultsWatch>(*folder, resultsSettle, resultsLongest, [wake] { wake->wake(); });
}

void TarnuVolume::tick() {
    guarded("taking upload results", scope, [&] { applyResults(); });
    guarded("taking remote changes", scope, [&] { takeRemoteChanges(); });
    guarded("saving extended attributes", scope, [&] {
        std::lock_guard guard(lock);
        saveXattrs();
    });
    guarded("checking the warming setting", scope, [&] { checkWarmGeneration(); });
}

void TarnuVolume::checkWarmGeneration() {
    std::int64_t value = 0;
    if (defaults) {
        try {
            value = defaults->getInteger("debugWarmGeneration").value_or(0);
        } catch (const std::exception&) {
        }
    }
    std::optional<std::int64_t> previous;
    {
        std::lock_guard guard(lock);
        previous = warmGeneration;
        warmGeneration = value;
    }
    if (!previous || *previous == value) return;
    note(fmt::format("warm: again (debugWarmGeneration {})", value));
    warm();
}

void TarnuVolume::warm() {
    bool off = false;
    if (defaults) {
        try {
            off = defaults->getBool("debugNoWarming").value_or(false);
        } catch (const std::exception&) {
        }
    }
    if (off) {
        note("warm: off (debugNoWarming)");
        return;
    }
    static const auto extensions = ReaderConfig::defaultMediaExtensions();
    std::vector<DriveEntry> candidates;
    {
        std::lock_guard guard(lock);
        for (const auto& entry : catalog.entries())
            if (entry.state == DriveEntry::State::uploaded && entry.size != 0 &&
                extensions.contains(lowerExtension(entry.name)))
                candidates.push_back(entry);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const DriveEntry& a, const DriveEntry& b) { return a.modified > b.modified; });
    if (candidates.size() > warmLimit) candidates.resize(warmLimit);
    if (candidates.empty()) return;
    BackgroundWork::shared().run([weak = weak_from_this(), clock = clock, volumeStop = backgroundStop_.get_token(),
                                  candidates = std::move(candidates)](std::stop_token leaving) {
        // The volume going away or the program leaving ends the warming.
        std::stop_source stopping;
        std::stop_callback onVolume(volumeStop, [&] { stopping.request_stop(); });
        std::stop_callback onLeaving(leaving, [&] { stopping.request_stop(); });
        auto stop = stopping.get_token();
        try {
            clock->sleepFor(warmPause, stop);
        } catch (const CancellationError&) {
            return;
        }
        auto started = clock->now();
        int warmed = 0, already = 0;
        std::uint64_t total = 0;
        for (const auto& entry : candidates) {
            auto volume = weak.lock();
            if (!volume || stop.stop_requested()) return;
            auto source = volume->makeRemote ? volume->makeRemote(entry) : nullptr;
            if (!source) continue;
            // The volume is not held while the read engine works.
            volume.reset();
            std::optional<PlaybackWarming::Warmed> answer;
            try {
                answer = warmForPlayback(*source, warmHeadBytes, warmPieceBytes, warmQuietSeconds, stop);
            } catch (const CancellationError&) {
                return;
            } catch (const std::exception&) {
                continue;
            }
            if (!answer) continue;
            const auto& outcome = *answer;
            if (outcome.skipped) {
                ++already;
                continue;
            }
            ++warmed;
            total += outcome.fetchedBytes;
            if (auto alive = weak.lock())
                alive->note(fmt::format("warm: {} {} KB{}", entry.name, outcome.fetchedBytes / 1024,
                                        outcome.indexed ? "" : " (no keyframe index)"));
        }
        if (auto volume = weak.lock()) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - started).count();
            volume->note(fmt::format("warm: done, {} warmed ({} MB), {} already warm, {} s", warmed, total / MiB,
                                     already, seconds));
        }
    });
}

void TarnuVolume::setInvalidationSink(InvalidationSink sink) {
    std::lock_guard guard(sinkLock_);
    invalidationSink_ = std::move(sink);
}

void TarnuVolume::flushInvalidations(bool waitForKernel) {
    std::vector<KernelInvalidation> list;
    {
        std::lock_guard guard(lock);
        list.swap(pendingInvalidations);
    }
    if (list.empty()) return;
    std::lock_guard guard(sinkLock_);
    if (invalidationSink_) invalidationSink_(std::move(list), waitForKernel);
}

}  // namespace tarnu
