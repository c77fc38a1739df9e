#include "TarnuCore/Reencryption/DriveReencryption.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "TarnuCore/Collaboration/ReencryptionIncomplete.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCore/Reencryption/ContentMove.h"
#include "TarnuCore/Reencryption/ContentRef.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Workspace/DriveKeys.h"

namespace tarnu {

namespace {

namespace fs = std::filesystem;
using Phase = ReencryptionProgress::Phase;

// The drives of this process with a call under way, by staging folder: a
// second call for one of them waits here rather than sharing its staged
// files.
class DriveGate {
  public:
    class Held {
      public:
        Held(DriveGate& gate, std::string key) : gate_(gate), key_(std::move(key)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { gate_.leave(key_); }

      private:
        DriveGate& gate_;
        std::string key_;
    };

    static DriveGate& shared() {
        static DriveGate gate;
        return gate;
    }

    void enter(const std::string& key, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return !busy_.contains(key); })) throwIfCancelled(stop);
        busy_.insert(key);
    }

  private:
    void leave(const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            busy_.erase(key);
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::set<std::string> busy_;
};

// An exclusive lock on the drive's staging folder, against a call of another
// process on this computer. The folder is removed when a call finishes, so a
// lock won on a folder that is no longer the one at its path is dropped and
// taken again on the new one.
UniqueFd lockStaging(const fs::path& staging, std::stop_token stop) {
    for (;;) {
        throwIfCancelled(stop);
        if (auto made = makePrivateFolders(staging)) throw std::system_error(made, "cannot make the staging folder");
        std::error_code error;
        UniqueFd folder = openDirectory(staging, error);
        if (!folder) throw std::system_error(error, "cannot open the staging folder");
        if (::flock(folder.get(), LOCK_EX | LOCK_NB) == 0) {
            struct stat held {
            }, named{};
            if (::fstat(folder.get(), &held) == 0 && ::lstat(staging.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                return folder;
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "cannot lock the staging folder");
        // A wait the caller's stop ends at once; the loop's top then throws.
        (void)sleepFor(std::chrono::milliseconds(50), stop);
    }
}

// The end of the run of objects from `first` (before `end`) that move side
// by side: up to `overlapObjects` small ones, or one large one alone, so the
// staging folder never holds more than one large object.
std::size_t overlapEnd(const std::vector<ContentRef>& pending, std::size_t first, std::size_t end) {
    if (pending[first].size > DriveReencryption::overlapBytes) return first + 1;
    std::size_t last = first + 1;
    while (last < end && last - first < DriveReencryption::overlapObjects &&
           pending[last].size <= DriveReencryption::overlapBytes)
        ++last;
    return last;
}

// Moves pending[first, last) at once, one thread each (the first on the
// calling thread). Returns when all of them are stored; otherwise, once every
// one has ended, throws the failure that came first, after asking the others
// to stop.
void moveTogether(const std::vector<ContentRef>& pending, std::size_t first, std::size_t last,
                  const NewContentKey& newKey, const DriveKeys& keys, const fs::path& staging,
                  const std::optional<HTTPSession>& rangeSession, std::stop_token stop) {
    if (last - first == 1) {
        ContentMove{pending[first], newKey, keys, staging, rangeSession}.run(stop);
        return;
    }
    std::stop_source group;
    std::stop_callback forward(stop, [&] { group.request_stop(); });
    std::mutex mutex;
    std::exception_ptr failure;
    auto one = [&](std::size_t i) {
        try {
            ContentMove{pending[i], newKey, keys, staging, rangeSession}.run(group.get_token());
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::current_exception();
            group.request_stop();
        }
    };
    {
        std::vector<std::jthread> others;
        others.reserve(last - first - 1);
        for (std::size_t i = first + 1; i < last; ++i) others.emplace_back(one, i);
        one(first);
    }
    if (failure) std::rethrow_exception(failure);
}

struct Totals {
    std::int64_t files = 0;
    std::uint64_t bytes = 0;
};

}  // namespace

std::size_t DriveReencryption::batchFor(std::size_t references) {
    return std::max(batchSize, references / catalogueWritesPerPass);
}

bool DriveReencryption::reencrypt(const Workspace& workspace, const DriveInfo& given, const fs::path& stateDirectory,
                                  std::optional<HTTPSession> rangeSession, const std::vector<std::string>& commentKeys,
                                  const std::vector<std::string>& activityKeys, DriveListSightings& sightings,
                                  const Progress& progress, std::stop_token stop, const Clock& now) {
    // Checks: only the drive's id is trusted; its record is read again.
    DriveInfo drive = ContentMove::currentDrive(workspace, given, stateDirectory, stop);
    if (!drive.isRestricted()) throw DriveAccessError::notOnDrive(drive.name);
    // Keys and the sealing view are taken once and kept for the whole call,
    // also across passes.
    const DriveKeys keys{drive, workspace};
    const auto newKey = keys.newContent();
    if (!newKey) throw DriveAccessError::notOnDrive(drive.name);
    const auto sealing = workspace.sealing(drive);
    if (!sealing) throw DriveAccessError::notOnDrive(drive.name);
    const fs::path staging = ContentMove::stagingFolder(stateDirectory, workspace, drive);

    DriveGate::shared().enter(staging.string(), stop);
    DriveGate::Held held(DriveGate::shared(), staging.string());
    UniqueFd lock = lockStaging(staging, stop);

    auto report = [&](Phase phase, std::int64_t filesDone, const Totals& totals, std::uint64_t bytesDone) {
        if (progress) progress(ReencryptionProgress{phase, filesDone, totals.files, bytesDone, totals.bytes});
    };
    report(Phase::preparing, 0, {}, 0);

    bool commentsDone = false;
    bool activityDone = false;
    Totals totals;
    std::map<UUID, ContentRef> refs;

    for (;;) {
        // Passes until one finds nothing left under the old keys; each reads
        // the catalogue again, so keys just recorded count as done and
        // content other computers added meanwhile is met.
        for (;;) {
            auto manifest = workspace.manifest(drive);
            refs = manifest ? ContentRef::all(*manifest) : std::map<UUID, ContentRef>{};
            totals = {};
            std::vector<ContentRef> pending;
            for (const auto& ref : ContentRef::walkingOrder(refs)) {
                totals.files += 1;
                totals.bytes += ref.size;
                if (ref.key.scope != KeyScope::restricted) pending.push_back(ref);
            }
            std::int64_t filesDone = totals.files - static_cast<std::int64_t>(pending.size());
            std::uint64_t bytesDone = totals.bytes;
            for (const auto& ref : pending) bytesDone -= ref.size;
            report(Phase::copying, filesDone, totals, bytesDone);
            if (pending.empty()) break;

            const std::size_t batch = batchFor(refs.size());
            for (std::size_t start = 0; start < pending.size(); start += batch) {
                std::map<UUID, ContentKey> moved;
                const std::size_t end = std::min(pending.size(), start + batch);
                for (std::size_t first = start; first < end;) {
                    const std::size_t last = overlapEnd(pending, first, end);
                    moveTogether(pending, first, last, *newKey, keys, staging, rangeSession, stop);
                    for (; first < last; ++first) {
                        moved.emplace(pending[first].id, newKey->key);
                        filesDone += 1;
                        bytesDone += pending[first].size;
                        report(Phase::copying, filesDone, totals, bytesDone);
                    }
                }
                workspace.recordKeys(moved, drive, stop);
            }
        }

        if (!commentsDone) {
            sealing->resealComments(commentKeys, stop);
            const auto unopened = sealing->unopenedComments(commentKeys, stop);
            if (!unopened.empty())
                throw ReencryptionIncomplete(drive.name, std::to_string(unopened.size()) + " comment(s)");
        }

        if (!activityDone && !activityKeys.empty()) {
            std::set<UUID> drives{drive.id};
            for (const auto& listed : workspace.list().drives)
                if (listed.access == drive.access) drives.insert(listed.id);
            workspace.resealActivity(activityKeys, drives, *sealing, stop);
            activityDone = true;
        }

        // The sweep: only ids the last pass named, and only those that two
        // readings in a row of every catalogue of the shared space (recently
        // deleted drives and young forks included) found unreferenced.
        report(Phase::cleaningUp, totals.files, totals, totals.bytes);
        ObjectSweep sweep;
        for (const auto& [id, _] : refs) sweep.candidates.insert(id);
        for (int reading = 0; reading < 2; ++reading) {
            throwIfCancelled(stop);
            auto kept =
                workspace.keptObjects(ObjectSpace::shared(), now ? now() : std::chrono::system_clock::now(), sightings);
            if (!kept) return false;
            std::set<UUID> deleted;
            for (const auto& id : sweep.next(kept, {})) {
                try {
                    workspace.store->deleteObject(workspace.objectKey(id));
                    deleted.insert(id);
                } catch (...) {
                    // Left for a later sweep; the others still go.
                }
            }
            sweep.deleted(deleted);
        }

        // Done only when nothing outside the drive's own keys is left: a file
        // another computer added under the team key meanwhile needs a pass.
        bool open = false;
        if (auto manifest = workspace.manifest(drive))
            for (const auto& [_, ref] : ContentRef::all(*manifest))
                open = open || ref.key.scope != KeyScope::restricted;
        if (!open) break;
        drive = ContentMove::currentDrive(workspace, drive, stateDirectory, stop);
        commentsDone = true;
    }

    workspace.updateList(
        [&](DriveList& list) {
            for (auto& listed : list.drives) {
                if (listed.id != drive.id) continue;
                listed.restricting.reset();
                return;
            }
        },
        stop);
    // Removed while still locked: a call waiting in another process then
    // finds its folder gone and locks the new one.
    ContentMove::removeStaging(staging);
    lock.reset();
    report(Phase::done, totals.files, totals, totals.bytes);
    return true;
}

}  // namespace tarnu
