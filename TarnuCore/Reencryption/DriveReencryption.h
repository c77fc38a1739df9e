#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/Workspace/ObjectSweep.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

// Finishes making a team drive private, in place: every content object still
// sealed under the team's keys is sealed again under the drive's newest
// restricted key (same content id, the drive's own object space), the keys
// are recorded in the catalogue a batch at a time (batchFor), comments and the team's
// activity are sealed again, the old objects nothing else names are swept,
// and the drive loses its being-made-private mark.
//
// Every call starts from what the store, the catalogue and the staging folder
// say, so a call that stops anywhere (quit, crash, stop, error) is simply
// made again. Two calls for one drive never run at once: within a process
// the second waits for the first and then finds its work done; across
// processes an exclusive lock on the staging folder does the same.
struct DriveReencryption {
    using Progress = std::function<void(const ReencryptionProgress&)>;
    using Clock = std::function<Workspace::Date()>;

    // Content objects whose keys one catalogue write records.
    static constexpr std::size_t batchSize = 16;
    // Each catalogue write reseals the whole catalogue, so a large one gets
    // at most this many writes per pass (batches grow past 16), and the
    // writes cost a pass time in proportion to its files, not their square.
    static constexpr std::size_t catalogueWritesPerPass = 64;
    // Objects of at most `overlapBytes` move up to `overlapObjects` at a
    // time (a small object is mostly round trips); a larger one moves alone.
    // Keys are still recorded batch by batch in walking order.
    static constexpr std::size_t overlapObjects = 8;
    static constexpr std::uint64_t overlapBytes = std::uint64_t{1} << 20;

    // Content objects whose keys one catalogue write records, for a pass
    // over a catalogue of `references` content references: 16, or
    // references / catalogueWritesPerPass when that is more.
    static std::size_t batchFor(std::size_t references);

    // True: everything moved, swept, the mark cleared, the staging folder
    // removed. False: everything moved, but some catalogue of the shared
    // space could not be read, so nothing more was deleted; the mark and the
    // staging folder stay and no `done` is reported. `progress` is called on
    // the calling thread for every report and must stay cheap (one report
    // per file). Throws WorkspaceError noSuchDrive, DriveAccessError
    // notOnDrive (no access id, no new-content key or no sealing view; no
    // report, nothing written), ReencryptionIncomplete for comments that
    // still do not open, CancellationError, and what the one-object step and
    // the workspace's steps throw.
    static bool reencrypt(const Workspace& workspace, const DriveInfo& drive,
                          const std::filesystem::path& stateDirectory, std::optional<HTTPSession> rangeSession,
                          const std::vector<std::string>& commentKeys, const std::vector<std::string>& activityKeys,
                          DriveListSightings& sightings, const Progress& progress, std::stop_token stop = {},
                          const Clock& now = {});
};

}  // namespace tarnu
