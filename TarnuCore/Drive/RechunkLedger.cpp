/*
 * Holds the one job in progress together with the finished files and the failures, and works out
 * what has to happen next. A new job may start only while none is held; step then compares the job
 * with the file, the staged copy and the listing and returns an instruction without changing
 * anything. The state moves through start, advance, finish and abandon, and the last two clear the
 * job so that another file can have its turn.
 */
#include "TarnuCore/Drive/RechunkLedger.h"

#include <limits>
#include <utility>

namespace tarnu {

using Step = RechunkLedger::Step;
using Kind = RechunkLedger::Step::Kind;
using Phase = RechunkJob::Phase;

bool RechunkLedger::mayStart(const UUID& fileId, Date now) const {
    if (job) return false;
    if (done.contains(fileId)) return false;
    auto failure = failures.find(fileId);
    if (failure == failures.end()) return true;
    auto attempts = failure->second.attempts;
    // This also limits how far the shift below can go.
    if (attempts > maxAttempts - 1) return false;
    // 2^(attempts - 1) back-off units; a count below 1 (only from a damaged
    // file) waits one unit.
    auto units = attempts <= 1 ? 1 : (std::int64_t{1} << (attempts - 1));
    // One failure waits retryAfter, two wait twice as long and three four times, as far as
    // maxAttempts allows.
    return now >= failure->second.last + retryAfter * units;
}

void RechunkLedger::start(RechunkJob newJob) { job = std::move(newJob); }

void RechunkLedger::advance(Phase phase, Date now) {
    if (!job) return;
    job->phase = phase;
    job->phaseSince = now;
}

void RechunkLedger::finish(Date now) {
    if (!job) return;
    done.insert_or_assign(job->fileId, Done{job->oldContentId, job->newContentId, now});
    failures.erase(job->fileId);
    job.reset();
}

std::optional<RechunkLedger::Cleanup> RechunkLedger::abandon(const std::string& reason, bool counts, Date now) {
    if (!job) return std::nullopt;
    auto dropped = std::move(*job);
    job.reset();
    // When the attempt doesn't count, earlier failures stay as they are, and so does the wait that
    // follows from them.
    if (counts) {
        std::int64_t attempts = 1;
        if (auto earlier = failures.find(dropped.fileId); earlier != failures.end())
            attempts = earlier->second.attempts == std::numeric_limits<std::int64_t>::max()
                           ? earlier->second.attempts
                           : earlier->second.attempts + 1;
        failures.insert_or_assign(dropped.fileId, Failure{attempts, now, reason});
    }
    // The new content id is always handed back, but orphan is set only past downloading, when the
    // store may hold an object of the new copy.
    return Cleanup{.scope = dropped.scope,
                   .fileId = dropped.fileId,
                   .newContentId = dropped.newContentId,
                   .orphan = dropped.mayHaveNewObject() ? std::optional(dropped.newContentId) : std::nullopt};
}

Step RechunkLedger::step(const std::optional<RechunkFile>& file, std::optional<std::uint64_t> stagedSize,
                         bool resultPending, const std::optional<UUID>& listed) const {
    if (!job) return Step::of(Kind::wait);
    switch (job->phase) {
        case Phase::downloading:
        case Phase::uploading:
        case Phase::uploaded:
            if (!job->stillApplies(file)) return Step::abandon("the file changed", false);
            if (job->phase == Phase::downloading) {
                auto downloaded = job->downloadedBytes();
                // Each digest stands for bytes the staged copy must already hold. A longer copy is
                // accepted, and without digests a missing one is fine.
                if (downloaded > 0 && stagedSize.value_or(0) < downloaded)
                    return Step::abandon("staged copy shorter than saved progress", false);
                return Step::of(job->downloadDone() ? Kind::verifyAndUpload : Kind::download);
            }
            if (!stagedSize || *stagedSize != job->size) return Step::abandon("staged copy missing", true);
            return Step::of(job->phase == Phase::uploading ? Kind::upload : Kind::checkAndHandOver);
        case Phase::handedOver:
            // The file's content id is expected to change from here on, so stillApplies no longer
            // serves. The new id is looked for first and wins even while a result is pending.
            if (file && file->contentId == job->newContentId) return Step::of(Kind::swapped);
            if (resultPending) return Step::of(Kind::wait);
            return Step::abandon("the drive didn't take the new copy (see ranges.log)", true);
        case Phase::swapped:
            if (!file) return Step::of(Kind::finish);
            // While the old content is still listed, or nothing is known of the listing, the job
            // waits.
            if (listed && *listed != job->oldContentId) return Step::of(Kind::finish);
            return Step::of(Kind::wait);
    }
    return Step::of(Kind::wait);
}

}  // namespace tarnu
