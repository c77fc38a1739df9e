#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "TarnuCore/Drive/RechunkFile.h"
#include "TarnuCore/Drive/RechunkJob.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The whole persistent state of re-chunking on this computer: the job in
// progress, the files already re-chunked and the counted failures. Every
// decision that must survive a restart is taken here from values the caller
// measured just before. A plain value: the re-chunker owns the only copy and
// saves it whole after every change.
struct RechunkLedger {
    using Date = std::chrono::system_clock::time_point;

    struct Done {
        // The stored copy that was replaced, and the one that replaced it.
        UUID oldContentId;
        UUID newContentId;
        Date at{};
        bool operator==(const Done&) const = default;
    };

    struct Failure {
        std::int64_t attempts = 0;
        Date last{};
        std::string reason;
        bool operator==(const Failure&) const = default;
    };

    // What the caller tidies after an abandoned job.
    struct Cleanup {
        UUID scope;
        UUID fileId;
        UUID newContentId;
        // The new copy's content id when an object of it may exist in the store.
        std::optional<UUID> orphan;
        bool operator==(const Cleanup&) const = default;
    };

    // The next thing to do for the current job.
    struct Step {
        enum class Kind { abandon, wait, download, verifyAndUpload, upload, checkAndHandOver, swapped, finish };

        Kind kind = Kind::wait;
        // Only for abandon: why, and whether it counts as a failed attempt.
        std::string reason;
        bool counts = false;

        static Step abandon(std::string reason, bool counts) { return Step{Kind::abandon, std::move(reason), counts}; }
        static Step of(Kind kind) { return Step{kind, {}, false}; }

        bool operator==(const Step& other) const {
            if (kind != other.kind) return false;
            return kind != Kind::abandon || (reason == other.reason && counts == other.counts);
        }
    };

    // The back-off unit, and the counted failures after which a file never
    // starts again.
    static constexpr std::chrono::seconds retryAfter{3600};
    static constexpr std::int64_t maxAttempts = 3;

    std::optional<RechunkJob> job;
    std::map<UUID, Done> done;
    std::map<UUID, Failure> failures;

    // False while any job is current, for a file already done, and for a file
    // whose failures have reached the limit or not waited out their back-off
    // (1 hour after the first, 2 hours after the second).
    bool mayStart(const UUID& fileId, Date now) const;
    // Makes `newJob` current; callers ask mayStart first.
    void start(RechunkJob newJob);
    // Moves the current job, if any, to `phase` as of now.
    void advance(RechunkJob::Phase phase, Date now);
    // Records the current job, if any, as done and clears its failures.
    void finish(Date now);
    // Drops the current job, counting a failure when `counts`; the cleanup of
    // the dropped job, or nothing when there was none.
    std::optional<Cleanup> abandon(const std::string& reason, bool counts, Date now);
    // The next step, from the current job's phase and what the caller measured:
    // the file as the local catalogue lists it now, the staged copy's size,
    // whether the "rechunked" result still waits to be applied, and the content
    // id under which the last synchronised catalogue lists the file.
    Step step(const std::optional<RechunkFile>& file, std::optional<std::uint64_t> stagedSize, bool resultPending,
              const std::optional<UUID>& listed) const;

    bool operator==(const RechunkLedger&) const = default;
};

}  // namespace tarnu
