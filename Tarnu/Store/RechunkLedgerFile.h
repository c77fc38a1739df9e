#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Drive/RechunkJob.h"
#include "TarnuCore/Drive/RechunkLedger.h"

namespace tarnu {

// "rechunk.json" in the Drive folder: the re-chunk ledger of every drive,
// one writer (the application's re-chunker), with the staged copies it owns
// in each drive's Rechunk folder.
//
// {"job": {...}, "done": [FILE-ID, {...}, ...], "failures": [FILE-ID, {...},
// ...]}; "job" is left out when there is none. Every member of a job, a done
// and a failure record is required. Reading throws StoreError for anything
// missing or of the wrong form (a chunk size below 1, an unknown phase): the
// whole file is unreadable.
void to_json(nlohmann::json& out, const RechunkJob& job);
void from_json(const nlohmann::json& in, RechunkJob& job);
void to_json(nlohmann::json& out, const RechunkLedger& ledger);
void from_json(const nlohmann::json& in, RechunkLedger& ledger);

// <container>/Drive/rechunk.json; absent without a container.
std::optional<std::filesystem::path> rechunkLedgerURL();
// The saved ledger; an empty one when the file is missing or unreadable.
RechunkLedger loadRechunkLedger();
// Replaces the file whole with the shared encoder; false when it could not
// be written (the next change writes again).
bool saveRechunkLedger(const RechunkLedger& ledger);

// Removes from the Rechunk folder of each drive everything that is not the
// staged copy of `ledger`'s current job, and returns what it removed. Run at
// start, after loading the ledger: when the ledger could not be read its job
// is forgotten, and without this its staged copy (as big as the file) would
// stay on disk for good. Works relative to the folder's descriptor and never
// follows a symbolic link (a link is removed itself); a Rechunk folder that
// is itself a link is left alone.
std::vector<std::filesystem::path> removeUnownedStagedCopies(const std::vector<DriveScope>& scopes,
                                                             const RechunkLedger& ledger);

}  // namespace tarnu
