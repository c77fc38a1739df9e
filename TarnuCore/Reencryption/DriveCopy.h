#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// A fork whose content must be sealed under other keys than its source's:
// every stored content object of the source is copied under a new content
// id into the target drive's keys, one after the other, and the target's
// catalogue is written pointing at the copies. Source and target are drives
// of one workspace, so one store serves both.
struct DriveCopy {
    using Progress = std::function<void(const ReencryptionProgress&)>;

    // The label in front of every derived copy id; shared by every program
    // of the system, so never changed.
    static constexpr std::string_view copyLabel = "tarnu-drive-copy:";
    // Catalogue writes of the target lost to another writer before giving up.
    static constexpr int catalogueAttempts = 5;

    // The new id of a source content in a target drive: the same for every
    // run, another for every target.
    static UUID copyId(const UUID& target, const UUID& content);

    // Plaintext bytes a copy of the drive would move: each distinct content
    // object once. 0 without a catalogue.
    static std::uint64_t copySize(const Workspace& workspace, const DriveInfo& drive);

    // Adds the drive that receives a copy to the drive list and gives it an
    // empty catalogue (never over one already stored: WriteConflict).
    // Throws the name checks' errors before anything is written.
    static DriveInfo copyTarget(const Workspace& workspace, const DriveInfo& source, const std::string& name,
                                Workspace::Date now);

    // The copy itself. Reports `copying` after each object and `done` after
    // the catalogue is written, on the calling thread. Refuses a source still
    // being made private (stillRestricting) and a target without a key for
    // new content or for its catalogue (notOnDrive) before reading any
    // catalogue. A run that fails or is stopped leaves its staging for the
    // next one, which asks the store once for each object already copied.
    // The target's catalogue is written under the entity tag it had when
    // the copy began: files people added to the target meanwhile are kept
    // beside the copies.
    static void copy(const Workspace& workspace, const DriveInfo& source, const DriveInfo& target,
                     const std::filesystem::path& stateDirectory, std::optional<HTTPSession> rangeSession,
                     const Progress& progress, std::stop_token stop = {});
};

}  // namespace tarnu
