/*
 * Labels the main drive's uploaded pictures and videos that have no stored labels yet, on one
 * background thread. refresh() works out the pending list, start() hands a copy of it to run(),
 * and run() finds the files under the mount point, has labels() analyse them and stores the
 * results by content id. lock_ guards the pending list, the running flag and the counters; the
 * observer is told of changes after the lock is released. Files that could not be read stay
 * pending for a later start.
 */
#include "Tarnu/Store/LabelBackfill.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Platform/ByteCountText.h"
#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {
namespace {

constexpr int classificationPixels = 1024;
constexpr int textPixels = 2560;
constexpr float minimumConfidence = 0.3f;
constexpr std::size_t maxLabels = 10;
constexpr std::size_t maxTextCharacters = 2000;

// Labels that mark a picture as worth reading for text.
constexpr std::string_view documentLabels[] = {"document", "screenshot", "text", "receipt", "handwriting", "paper"};

void appendUploaderLog(const std::string& line) {
    auto folder = sharedDriveFolder();
    if (!folder) return;
    StoreFiles::makeFolder(*folder);
    // Only a regular file: a FIFO in its place would hold the writer.
    std::error_code error;
    UniqueFd fd = openRegular(*folder / "uploader.log", O_WRONLY | O_APPEND | O_CREAT, 0600, error);
    if (!fd) return;
    auto text = wholeSecondISO8601(std::chrono::system_clock::now()) + " " + line + "\n";
    // The line goes out in one write, and O_APPEND places it at the file's current end even when
    // another process appends too. A failed write is ignored, so logging cannot stop a run.
    [[maybe_unused]] auto written = ::write(fd.get(), text.data(), text.size());
}

std::string firstCharacters(const std::string& text, std::size_t count) {
    // A text of n characters has n + 1 boundaries. For "héllo" in UTF-8 they are 0, 1, 3, 4, 5, 6,
    // so a count of 2 cuts at byte 3 and keeps "hé" whole.
    auto bounds = graphemeBoundaries(text);
    if (bounds.size() - 1 <= count) return text;
    return text.substr(0, bounds[count]);
}

}  // namespace

LabelBackfill::LabelBackfill(Analyzer analyzer, Log log) : analyzer_(std::move(analyzer)), log_(std::move(log)) {
    if (!log_) log_ = appendUploaderLog;
}

LabelBackfill::~LabelBackfill() {
    // The worker uses this object's members, so it must end before they are destroyed. A stop is
    // noticed between files, so the join can wait for the analysis in hand.
    task_.request_stop();
    if (task_.joinable()) task_.join();
}

std::vector<LabelBackfill::Pending> LabelBackfill::pending() const {
    std::lock_guard guard(lock_);
    return pending_;
}

bool LabelBackfill::running() const {
    std::lock_guard guard(lock_);
    return running_;
}

int LabelBackfill::done() const {
    std::lock_guard guard(lock_);
    return done_;
}

int LabelBackfill::total() const {
    std::lock_guard guard(lock_);
    return total_;
}

void LabelBackfill::onChange(std::function<void()> observer) { observer_ = std::move(observer); }

void LabelBackfill::changed() {
    // Callers let go of lock_ first, so an observer may call pending() or done(). During a run
    // this happens on the worker's thread.
    if (observer_) observer_();
}

void LabelBackfill::refresh() {
    auto catalog = DriveCatalog::load(DriveScope::main).value_or(DriveCatalog{});
    auto labels = DriveLabels::load();
    auto lookup = DriveCatalog::lookup(catalog.entries);
    std::vector<Pending> list;
    for (auto& entry : catalog.entries) {
        if (entry.state != DriveEntry::State::uploaded) continue;
        if (labels.entries.contains(DriveLabels::key(entry))) continue;
        auto kind = DriveLabels::kind(entry.name);
        if (!kind) continue;
        // Same test as in labels(), so the list holds no file that would be turned away there for
        // want of a classifier.
        if (!analyzer_.classify && *kind != DriveLabels::Kind::screenshot) continue;
        // Too deep to open under the mount point, like an unsafe name.
        auto path = DriveCatalog::path(entry, lookup);
        if (!path) continue;
        list.push_back(
            {entry.contentIdentifier(), entry.name, std::move(*path), entry.size, *kind == DriveLabels::Kind::video});
    }
    bool differs;
    {
        std::lock_guard guard(lock_);
        differs = list != pending_;
        if (differs) pending_ = std::move(list);
    }
    if (differs) changed();
}

std::uint64_t LabelBackfill::downloadBytes() const {
    std::lock_guard guard(lock_);
    std::uint64_t sum = 0;
    for (auto& file : pending_) sum += file.isVideo ? std::min(file.size, videoDownloadBytes) : file.size;
    return sum;
}

void LabelBackfill::start(const std::filesystem::path& mountPoint) {
    refresh();
    std::vector<Pending> files;
    {
        std::lock_guard guard(lock_);
        // Testing and setting running_ under one hold of the lock lets just one of two
        // simultaneous calls go on.
        if (running_ || pending_.empty()) return;
        running_ = true;
        done_ = 0;
        total_ = static_cast<int>(pending_.size());
        files = pending_;
    }
    changed();
    // Takes lock_ itself, so it has to stay outside the block above.
    auto bytes = downloadBytes();
    log_(fmt::format("label backfill: {} file(s), about {} to download", files.size(), formatBytes(bytes)));
    // The previous run has ended (running was false): collect its thread.
    if (task_.joinable()) task_.join();
    task_ = std::jthread([this, files = std::move(files), mountPoint](std::stop_token stop) mutable {
        run(stop, std::move(files), std::move(mountPoint));
    });
}

// Asks and returns at once; the file in hand is still analysed, but run() drops its result, so it
// stays pending. wait() blocks until the thread has ended.
void LabelBackfill::cancel() { task_.request_stop(); }

void LabelBackfill::wait() {
    if (task_.joinable()) task_.join();
}

void LabelBackfill::run(std::stop_token stop, std::vector<Pending> files, std::filesystem::path mountPoint) {
    for (auto& file : files) {
        if (stop.stop_requested()) break;
        auto url = containedJoinPath(mountPoint, file.path);
        // A path that would leave the volume is never read, and not recorded.
        if (!url) continue;
        auto outcome = labels(*url, file.name, file.size, analyzer_);
        if (stop.stop_requested()) break;
        // Only a file that was really read is recorded; one the volume could
        // not serve stays pending for the next run.
        if (!outcome.read) continue;
        // A file that was read but gave no labels is stored with an empty entry, so refresh()
        // finds its key and does not list it again.
        DriveLabels::setEntry(DriveLabels::key(file.contentId), outcome.entry.value_or(DriveLabels::Entry{}));
        {
            std::lock_guard guard(lock_);
            ++done_;
        }
        changed();
    }
    log_(fmt::format("label backfill: labelled {} of {}", done(), files.size()));
    {
        // Cleared before changed(), so an observer sees the run as over; the refresh afterwards
        // lists what is left, such as files that could not be read.
        std::lock_guard guard(lock_);
        running_ = false;
    }
    changed();
    refresh();
}

std::vector<std::string> LabelBackfill::labelsOf(const std::vector<MediaAnalysis::Picture>& pictures,
                                                 const Analyzer& analyzer) {
    std::map<std::string, float> best;
    if (!analyzer.classify) return {};
    for (auto& picture : pictures) {
        for (auto& observation : analyzer.classify(picture)) {
            // Written as a negation so that a NaN confidence is dropped too.
            if (!(observation.confidence >= minimumConfidence)) continue;
            auto label = observation.identifier;
            std::replace(label.begin(), label.end(), '_', ' ');
            // A label seen in several frames keeps its best value: dog at 0.5 and 0.8 counts once,
            // at 0.8. A new map element starts at 0, so the maximum also works for the first
            // sighting.
            auto& confidence = best[label];
            confidence = std::max(confidence, observation.confidence);
        }
    }
    std::vector<std::pair<std::string, float>> sorted(best.begin(), best.end());
    // The map yields labels in byte order and the sort is stable, so equal confidences keep that
    // order and the cut at ten does not depend on the order of the observations.
    std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.second > b.second; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < sorted.size() && i < maxLabels; ++i) out.push_back(std::move(sorted[i].first));
    return out;
}

LabelBackfill::Labelling LabelBackfill::labels(const std::filesystem::path& file, std::string_view name,
                                               std::uint64_t size, const Analyzer& analyzer) {
    try {
        auto kind = DriveLabels::kind(name);
        if (!kind) return {};
        // Without a classifier only a screenshot's text can be had; the rest
        // is not read, and what finds nothing is not recorded, so that a
        // classifier added later still reaches it.
        const bool classifies = static_cast<bool>(analyzer.classify);
        const Labelling waiting{false, std::nullopt};
        if (!classifies && *kind != DriveLabels::Kind::screenshot) return waiting;
        DriveLabels::Entry entry;
        if (*kind == DriveLabels::Kind::video) {
            if (size > maxVideoBytes) return {};
            auto frames = analyzer.videoFrames(file);
            if (frames.read == MediaAnalysis::Read::unreadable) return {false, std::nullopt};
            if (frames.frames.empty()) return {};
            entry.labels = labelsOf(frames.frames, analyzer);
        } else {
            // One decode serves both sizes: the file is read through the
            // volume only once.
            auto large = analyzer.thumbnail(file, textPixels);
            if (large.read == MediaAnalysis::Read::unreadable) return {false, std::nullopt};
            if (!large.picture) return {};
            auto small = MediaAnalysis::scaled(*large.picture, classificationPixels);
            entry.labels = labelsOf({small}, analyzer);
            // A screenshot is read for text whatever its labels. Another picture needs a kept
            // label equal to one of the document labels, so "text" counts and "text message" does
            // not.
            bool readText = *kind == DriveLabels::Kind::screenshot ||
                            std::any_of(entry.labels.begin(), entry.labels.end(), [](auto& label) {
                                return std::find(std::begin(documentLabels), std::end(documentLabels), label) !=
                                       std::end(documentLabels);
                            });
            if (readText) {
                std::string text;
                for (auto& line : analyzer.recognizeText(*large.picture)) {
                    // The space keeps the last word of one line apart from the first of the next:
                    // "Total" and "12.50" become "Total 12.50".
                    if (!text.empty()) text += ' ';
                    text += line;
                }
                if (!text.empty()) entry.text = firstCharacters(text, maxTextCharacters);
            }
        }
        if (entry.isEmpty()) return classifies ? Labelling{} : waiting;
        return {true, std::move(entry)};
    } catch (const std::exception&) {
        // An exception that left the worker's thread function would end the process, so a failing
        // analyser affects just this file.
        return {};
    }
}

std::string LabelBackfill::formatBytes(std::uint64_t bytes) { return byteCountText(bytes); }

}  // namespace tarnu
