/*
 * Computes the figures and sentences the upload queue and its pane display, all from values passed
 * in or held in the state. Nothing here keeps state or reads a clock, so the same input gives the
 * same text. The row limits queuedRows and recentRows bound what the two list helpers return.
 */
#include "Tarnu/Settings/Window/UploadsState.h"

#include <algorithm>

#include "Tarnu/Settings/Kit/SettingsFormat.h"

namespace tarnu {

std::uint64_t UploadsState::bytesLeft() const {
    std::uint64_t left = 0;
    // Capping done at total keeps the unsigned subtraction from wrapping: done 12 of 10 adds 0,
    // not a number near 2^64.
    for (const auto& job : uploading) left += job.total - std::min(job.done, job.total);
    for (const auto& job : waiting) left += job.total;
    for (const auto& job : queued) left += job.total;
    for (const auto& failure : failed) left += failure.job.total;
    return left;
}

namespace UploadsTexts {

std::optional<std::string> pausedSentence(bool keysRejected, bool usesService, bool hasCredentials,
                                          bool vaultUnlocked) {
    // The order decides which reason is shown: rejected keys win over a missing sign-in, and that
    // over a locked vault. The next check is therefore reached only for keys of the user's own.
    if (keysRejected && usesService) return "Uploads are paused until you sign in again.";
    // Keys are imported from the command line; Advanced has no import.
    if (keysRejected)
        return "Uploads are paused: R2 rejected your keys. Import new ones with tarnu --import-r2-env FILE.";
    if (!hasCredentials) return "Uploads are paused until you sign in to Tarnu in Account.";
    if (!vaultUnlocked) return "Uploads are paused until you unlock this computer in Encryption.";
    return std::nullopt;
}

std::string emptySentence(int uploadedCount) {
    // The tray takes no dropped files yet, so only copying is offered.
    return "Copy files into the drive, and they upload from here. " + std::to_string(uploadedCount) + " file" +
           (uploadedCount == 1 ? " is" : "s are") + " in the cloud.";
}

std::string filesLeftText(std::size_t files) {
    return "in " + std::to_string(files) + " file" + (files == 1 ? "" : "s");
}

std::string waitingDetail(const UploadsState::Job& job) {
    return byteCountText(job.total) + " · over 50 MB on a metered network";
}

std::optional<std::string> moreQueuedText(const std::vector<UploadsState::Job>& queued) {
    if (queued.size() <= queuedRows) return std::nullopt;
    std::uint64_t bytes = 0;
    // Starts after the rows already shown: of eight queued jobs it adds up indexes 6 and 7 and
    // reports "and 2 more".
    for (std::size_t i = queuedRows; i < queued.size(); ++i) bytes += queued[i].total;
    return "and " + std::to_string(queued.size() - queuedRows) + " more, " + byteCountText(bytes);
}

std::vector<UploadEngine::Recent> recentShown(const std::vector<UploadEngine::Recent>& recent,
                                              const std::vector<UploadsState::Job>& uploading) {
    std::vector<UploadEngine::Recent> shown;
    for (const auto& entry : recent) {
        // Counts entries shown, not entries examined: if the first of seven is uploading again,
        // the second to the sixth are shown.
        if (shown.size() == recentRows) break;
        const bool again =
            std::any_of(uploading.begin(), uploading.end(), [&](const auto& job) { return job.id == entry.id; });
        if (!again) shown.push_back(entry);
    }
    return shown;
}

std::string recentDetail(const UploadEngine::Recent& recent, std::chrono::system_clock::time_point now) {
    return byteCountText(recent.size) + " · " + relativeTimeText(recent.uploaded, now);
}

}  // namespace UploadsTexts
}  // namespace tarnu
