#include "Tarnu/App/UploadReport.h"

#include <fmt/format.h>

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
    const bool uploadedMore = activity.uploaded > uploaded_;
    uploaded_ = activity.uploaded;

    if (!uploading_ && !activity.running.empty()) {
        uploading_ = true;
        std::uint64_t total = 0;
        for (const auto* list : {&activity.running, &activity.waiting})
            for (const auto& file : *list) total += file.total;
        lines.push_back(fmt::format("Uploading {}, {}…", files(notUploaded(activity)), bytes(total)));
    }

    std::map<UUID, Clock::time_point> progress;
    for (const auto& file : activity.running) {
        if (file.total < settings_.largeFile) continue;
        auto seen = progress_.find(file.id);
        Clock::time_point due = seen == progress_.end() ? now + settings_.progressEvery : seen->second;
        if (now >= due) {
            const auto rate = static_cast<std::uint64_t>(std::llround(std::max(0.0, file.bytesPerSecond)));
            lines.push_back(fmt::format("Uploading {}: {} of {}, {}/s", file.name, bytes(file.done), bytes(file.total),
                                        bytes(rate)));
            due = now + settings_.progressEvery;
        }
        progress[file.id] = due;
    }
    progress_ = std::move(progress);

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
    if (idle && (uploading_ || uploadedMore) && !toldAllUploaded_ && activity.failures.empty()) {
        lines.emplace_back("All files are uploaded.");
        toldAllUploaded_ = true;
    }
    if (idle) uploading_ = false;
    if (!idle) toldAllUploaded_ = false;
    return lines;
}

}  // namespace tarnu
