#include "Tarnu/App/UploadReport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/LabelBackfill.h"
#include "Tarnu/Uploads/UploadRules.h"
#include "TarnuCore/Platform/AtomicFile.h"

namespace tarnu {

namespace {

std::string files(std::size_t count) { return fmt::format("{} {}", count, count == 1 ? "file" : "files"); }

std::string bytes(std::uint64_t count) { return LabelBackfill::formatBytes(count); }

// The upload record of `entry` the file-system program has not taken yet
// says that this very version is stored.
bool uploadRecorded(const DriveScope& scope, const DriveEntry& entry) {
    const auto record = scope.resultURL(entry.fileId);
    if (!record) return false;
    std::error_code error;
    if (!std::filesystem::is_regular_file(*record, error)) return false;
    try {
        const auto data = readFile(*record, error);
        if (!data) return false;
        const auto result = nlohmann::json::parse(data->begin(), data->end()).get<DriveResult>();
        return result.fileId == entry.fileId && result.kind == DriveResult::Kind::uploaded &&
               result.version == entry.version;
    } catch (const std::exception&) {
        return false;
    }
}

std::string leftLine(std::string_view head, const UploadReport::NotStored& left) {
    if (left.files == 0) return std::string(head);
    return fmt::format("{}: {} {} not uploaded yet ({}); {} uploaded at the next start", head, files(left.files),
                       left.files == 1 ? "is" : "are", bytes(left.bytes), left.files == 1 ? "it is" : "they are");
}

}  // namespace

std::size_t UploadReport::notUploaded(const UploadActivity& activity) {
    return activity.running.size() + activity.waiting.size() + activity.staged.size();
}

UploadReport::NotStored UploadReport::notStoredOnDisk() {
    NotStored left;
    const auto folder = sharedDriveFolder();
    if (!folder) return left;
    std::vector<DriveScope> scopes{DriveScope::main};
    std::error_code error;
    for (std::filesystem::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
        // Only a drive's folder is named after its id; the main drive's own
        // working folders are not.
        const auto id = UUID::parse(it->path().filename().string());
        if (id && *id != DriveScope::main.id && it->is_directory(error)) scopes.push_back(DriveScope{*id});
    }
    for (const auto& scope : scopes) {
        const auto catalog = DriveCatalog::load(scope);
        if (!catalog) continue;
        for (const auto& entry : catalog->entries) {
            if (entry.state != DriveEntry::State::writing && entry.state != DriveEntry::State::pending) continue;
            if (uploadRecorded(scope, entry)) continue;
            ++left.files;
            left.bytes += entry.size;
        }
    }
    return left;
}

UploadReport::NotStored UploadReport::notStored(const NotStored& onDisk, const UploadActivity& activity,
                                                std::size_t underWay) {
    NotStored known;
    for (const auto* list : {&activity.running, &activity.waiting, &activity.staged})
        for (const auto& file : *list) known.bytes += file.total;
    known.files = std::max(notUploaded(activity), underWay);
    return known.files > onDisk.files ? known : onDisk;
}

std::string UploadReport::stoppingLine(const NotStored& left) { return leftLine("stopping", left); }

std::string UploadReport::stoppedLine(const NotStored& left, const NotStored& said) {
    return leftLine("stopped", left.files > said.files ? left : NotStored{});
}

std::vector<std::string> UploadReport::update(const UploadActivity& activity, Clock::time_point now) {
    std::vector<std::string> lines;
    // Files still copied in, a file list still to take the uploads, or a
    // store that is away all mean that something is not stored yet.
    const bool idle = activity.running.empty() && activity.waiting.empty() && activity.staged.empty() &&
                      !activity.listing && !activity.storeAway;
    // Counted between two looks, and perhaps told only once its file list
    // takes it some looks later.
    if (activity.uploaded > uploaded_) untold_ = true;
    // A short copy may be seen only waiting or copied in, and be uploaded
    // by the next look: its start is told all the same, with the files the
    // last look saw that are gone and counted now.
    std::size_t arrived = 0;
    std::uint64_t arrivedBytes = 0;
    if (!uploading_ && activity.uploaded > uploaded_) {
        const auto counted = static_cast<std::size_t>(activity.uploaded - uploaded_);
        const auto listedNow = [&](const UUID& id) {
            for (const auto* list : {&activity.running, &activity.waiting, &activity.staged})
                for (const auto& file : *list)
                    if (file.id == id) return true;
            return false;
        };
        for (const auto& [id, size] : seenIdle_) {
            if (arrived == counted) break;
            if (listedNow(id)) continue;
            ++arrived;
            arrivedBytes += size;
        }
    }
    uploaded_ = activity.uploaded;

    if (!uploading_ && (!activity.running.empty() || arrived > 0)) {
        uploading_ = true;
        std::uint64_t total = arrivedBytes;
        std::size_t copying = activity.staged.size();
        for (const auto* list : {&activity.running, &activity.waiting, &activity.staged})
            for (const auto& file : *list) total += file.total;
        for (const auto& file : activity.running) copying += file.copying ? 1 : 0;
        const std::size_t count = notUploaded(activity) + arrived;
        // A file still copied in has only the size it has reached.
        if (copying == 0)
            lines.push_back(fmt::format("Uploading {}, {}…", files(count), bytes(total)));
        else if (count == 1)
            lines.push_back(fmt::format("Uploading 1 file, {} so far; it is still being copied in…", bytes(total)));
        else
            lines.push_back(fmt::format("Uploading {}, {} so far; {} of them {} still being copied in…", files(count),
                                        bytes(total), copying, copying == 1 ? "is" : "are"));
        uploadedBefore_ = activity.uploaded - static_cast<int>(arrived);
        summaryDue_ = now + settings_.summaryEvery;
        summarySince_ = now;
        sentAtSummary_ = 0;
        known_.clear();
    }

    // Every file of this stretch by its last size: what is not to go any
    // more (nor failed) was sent.
    for (const auto* list : {&activity.running, &activity.waiting, &activity.staged})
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
        for (const auto* list : {&activity.waiting, &activity.staged})
            for (const auto& file : *list) toGo += file.total;
        // A file whose upload failed and that waits for no retry was not sent.
        std::uint64_t unsent = 0;
        for (const auto& failure : activity.failures) {
            const auto listed = [&](const std::vector<UploadActivity::File>& list) {
                return std::any_of(list.begin(), list.end(), [&](const auto& file) { return file.id == failure.id; });
            };
            if (auto found = known_.find(failure.id); found != known_.end() && !listed(activity.running) &&
                                                      !listed(activity.waiting) && !listed(activity.staged))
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
        // A file the engine tries again once the store answers waits: the
        // store's line below says so once for all of them.
        if (failure.storeAway && activity.storeAway) continue;
        lines.push_back(failure.message);
    }

    if (activity.storeAway && activity.storeAway != storeAway_)
        lines.push_back(UploadRules::waitingForStoreText(*activity.storeAway));
    else if (!activity.storeAway && storeAway_)
        lines.emplace_back("The store answers again.");
    storeAway_ = activity.storeAway;
    if (activity.listConflict && activity.listConflict != listConflict_) lines.push_back(*activity.listConflict);
    listConflict_ = activity.listConflict;

    // Once for each stretch of idleness: the engine may count an upload
    // only after its file has left the queue.
    if (idle && (uploading_ || untold_) && !toldAllUploaded_ && activity.failures.empty()) {
        lines.emplace_back("All files are uploaded.");
        toldAllUploaded_ = true;
    }
    if (idle && toldAllUploaded_) untold_ = false;
    if (idle) uploading_ = false;
    if (!idle) toldAllUploaded_ = false;
    seenIdle_.clear();
    if (!uploading_)
        for (const auto* list : {&activity.waiting, &activity.staged})
            for (const auto& file : *list) seenIdle_[file.id] = file.total;
    return lines;
}

}  // namespace tarnu
