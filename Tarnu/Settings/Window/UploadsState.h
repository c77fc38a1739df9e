#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Uploads/UploadEngine.h"

namespace tarnu {

// What the upload queue shows, copied from the upload engine on each pass.
struct UploadsState {
    using Job = UploadEngine::Job;
    using Failure = UploadEngine::Failure;
    std::vector<Job> uploading;
    std::vector<Job> waiting;
    std::vector<Failure> failed;
    std::vector<Job> queued;
    int uploadedCount = 0;
    bool metered = false;
    // Why uploads are paused; nothing while they are not.
    std::optional<std::string> paused;
    bool operator==(const UploadsState&) const = default;

    bool empty() const { return uploading.empty() && waiting.empty() && failed.empty() && queued.empty(); }
    // Bytes still to send: what the uploading jobs lack, and all of the rest.
    std::uint64_t bytesLeft() const;
    std::size_t filesLeft() const { return uploading.size() + waiting.size() + failed.size() + queued.size(); }
};

// The texts of the upload queue and the Uploads pane.
namespace UploadsTexts {
// The first reason that applies, or nothing when uploads may run.
std::optional<std::string> pausedSentence(bool keysRejected, bool usesService, bool hasCredentials, bool vaultUnlocked);
std::string emptySentence(int uploadedCount);
// "in 1 file", "in 3 files".
std::string filesLeftText(std::size_t files);
std::string waitingDetail(const UploadsState::Job& job);
// After the sixth queued job: "and 1 more, 2 MB"; nothing up to six.
std::optional<std::string> moreQueuedText(const std::vector<UploadsState::Job>& queued);
// The recent uploads shown: those not uploading again, the first five.
std::vector<UploadEngine::Recent> recentShown(const std::vector<UploadEngine::Recent>& recent,
                                              const std::vector<UploadsState::Job>& uploading);
std::string recentDetail(const UploadEngine::Recent& recent, std::chrono::system_clock::time_point now);

inline constexpr std::size_t queuedRows = 6;
inline constexpr std::size_t recentRows = 5;
}  // namespace UploadsTexts

}  // namespace tarnu
