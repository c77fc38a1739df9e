#include "Tarnu/App/UploadReport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "Tarnu/Store/LabelBackfill.h"
#include "Tarnu/Uploads/UploadRules.h"

namespace tarnu {

namespace {

std::string files(std::size_t count) { return fmt::format("{} {}", count, count == 1 ? "file" : "files"); }

std::string bytes(std::uint64_t count) { return LabelBackfill::formatBytes(count); }

}  // namespace

std::size_t UploadReport::notUploaded(const UploadActivity& activity) {
    return activity.running.size() + activity.waiting.size();
}

std::string UploadReport::stoppingLine(std::size_t notUploaded) {
    if (notUploaded == 0) return "stopping";
    if (notUploaded == 1) return "stopping: 1 file is not uploaded yet; it is uploaded at the next start";
    return fmt::format("stopping: {} are not uploaded yet; they are uploaded at the next start", files(notUploaded));
}

std::vector<std::string> UploadReport::update(const UploadActivity& activity, Clock::time_point now) {
    std::vector<std::string> lines;
    // Files still copied in, a file list still to take the uploads, or a
    // store that is away all mean that something is not stored yet.
    const bool idle = activity.running.empty() && activity.waiting.empty() && activity.staged.empty() &&
                      !activity.listing && !activity.storeAway;
    // Counted until it is told: a file sent between two looks is often still
    // waiting for its file list at the first one that counts it.
    if (activity.uploaded > uploaded_) untold_ = true;
    uploaded_ = activity.uploaded;

    if (!uploading_ && !activity.running.empty()) {
        uploading_ = true;
        std::uint64_t total = 0;
        for (const auto* list : {&activity.running, &activity.waiting})
            for (const auto& file : *list) total += file.total;
        lines.push_back(fmt::format("Uploading {}, {}…", files(notUploaded(activity)), bytes(total)));
        uploadedBefore_ = activity.uploaded;
        summaryDue_ = now + settings_.summaryEvery;
        summarySince_ = now;
        sentAtSummary_ = 0;
        known_.clear();
    }

    // Every file of this stretch by its last size: what is not to go any
    // more (nor failed) was sent.
    for (const auto* list : {&activity.running, &activity.waiting})
        for (const auto& file : *list) known_[file.id] = file.total;

    std::map<UUID, Progress> progress;
    for (const auto& file : activity.running) {
        if (file.total < settings_.largeFile) continue;
        auto seen = progress_.find(file.id);
        // A file seen for the first time, or started over (its size changed
        // as it was copied in, or its upload began again), is measured anew.
        const bool fresh =
            seen == progress_.end() || seen->second.total != file.total || file.done < seen->second.doneSince;
        Progress mark = fresh ? Progress{now + settings_.progressEvery, now, file.done, file.total} : seen->second;
        if (now >= mark.due) {
            const double elapsed = std::chrono::duration<double>(now - mark.since).count();
            if (file.done > mark.doneSince && elapsed > 0) {
                const auto rate =
                    static_cast<std::uint64_t>(std::llround(static_cast<double>(file.done - mark.doneSince) / elapsed));
                lines.push_back(fmt::format("Uploading {}: {} of {}, {}/s", file.name, bytes(file.done),
                                            bytes(file.total), bytes(rate)));
                mark.since = now;
                mark.doneSince = file.done;
            }
            mark.due = now + settings_.progressEvery;
        }
        progress[file.id] = mark;
    }
    progress_ = std::move(progress);

    if (uploading_ && !activity.running.empty() && now >= summaryDue_) {
        std::uint64_t known = 0, toGo = 0;
        for (const auto& [id, size] : known_) known += size;
        for (const auto& file : activity.running) toGo += file.total > file.done ? file.total - file.done : 0;
        for (const auto& file : activity.waiting) toGo += file.total;
        // A file whose upload failed and that waits for no retry was not sent.
        std::uint64_t unsent = 0;
        for (const auto& failure : activity.failures) {
            const auto listed = [&](const std::vector<UploadActivity::File>& list) {
                return std::any_of(list.begin(), list.end(), [&](const auto& file) { return file.id == failure.id; });
            };
            if (auto found = known_.find(failure.id);
                found != known_.end() && !listed(activity.running) && !listed(activity.waiting))
                unsent += found->second;
        }
        const std::uint64_t sent = known > toGo + unsent ? known - toGo - unsent : 0;
        const int done = std::max(0, activity.uploaded - uploadedBefore_);
        const double elapsed = std::chrono::duration<double>(now - summarySince_).count();
        const auto rate =
            sent > sentAtSummary_ && elapsed > 0
                ? static_cast<std::uint64_t>(std::llround(static_cast<double>(sent - sentAtSummary_) / elapsed))
                : 0;
        lines.push_back(fmt::format("Uploaded {} of {} so far, {} to go, {}/s", done,
                                    files(static_cast<std::size_t>(done) + notUploaded(activity)), bytes(toGo),
                                    bytes(rate)));
        summaryDue_ = now + settings_.summaryEvery;
        summarySince_ = now;
        sentAtSummary_ = sent;
    }

    for (const auto& failure : activity.failures) {
        auto& said = failures_[failure.id];
        if (said == failure.message) continue;
        said = failure.message;
        lines.push_back(failure.message);
    }

    if (activity.storeAway && activity.storeAway != storeAway_)
        lines.push_back(UploadRules::waitingForStoreText(*activity.storeAway));
    storeAway_ = activity.storeAway;
    if (activity.listConflict && activity.listConflict != listConflict_) lines.push_back(*activity.listConflict);
    listConflict_ = activity.listConflict;

    // Once for each stretch of idleness: the engine may count an upload
    // only after its file has left the queue.
    if (idle && (uploading_ || untold_) && !toldAllUploaded_ && activity.failures.empty()) {
        lines.emplace_back("All files are uploaded.");
        toldAllUploaded_ = true;
        untold_ = false;
    }
    if (idle) uploading_ = false;
    if (!idle) toldAllUploaded_ = false;
    return lines;
}

}  // namespace tarnu
