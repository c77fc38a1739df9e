/*
 * Turns a re-chunk ledger into JSON and back, loads and saves it whole, and clears staged copies
 * that no job owns. Saving runs through the to_json functions and the encode helpers; loading runs
 * through from_json, where a StoreError from one bad member gives up the entire document and the
 * caller gets an empty ledger. Keys are spelled out on both sides, so a renamed member must change
 * in the writer and the reader together. The clean-up takes ownership from the ledger it is given,
 * so an empty ledger protects no staged copy at all.
 */
#include "Tarnu/Store/RechunkLedgerFile.h"

#include <cerrno>
#include <string>

#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

using nlohmann::json;
namespace F = StoreFields;

namespace {

[[noreturn]] void corrupt(const std::string& detail) { throw StoreError(StoreError::Case::dataCorrupted, detail); }

// F::integer has already refused fractions and numbers above the signed 64-bit range, so only the
// lower bound is left: 1 passes, 0 and -4096 throw.
std::int64_t positive(const json& value, const char* key) {
    auto number = F::integer(value, key);
    if (number < 1) corrupt(std::string(key) + " is below 1");
    return number;
}

// Times are written in whole seconds, so one with a fraction does not come back equal after a save
// and a load.
json encode(const RechunkLedger::Done& done) {
    return json{{"oldContentId", done.oldContentId.uppercased()},
                {"newContentId", done.newContentId.uppercased()},
                {"at", wholeSecondISO8601(done.at)}};
}

RechunkLedger::Done decodeDone(const json& in) {
    F::object(in, "done record");
    return RechunkLedger::Done{.oldContentId = F::uuid(F::required(in, "oldContentId"), "oldContentId"),
                               .newContentId = F::uuid(F::required(in, "newContentId"), "newContentId"),
                               .at = F::date(F::required(in, "at"), "at")};
}

json encode(const RechunkLedger::Failure& failure) {
    return json{{"attempts", failure.attempts}, {"last", wholeSecondISO8601(failure.last)}, {"reason", failure.reason}};
}

RechunkLedger::Failure decodeFailure(const json& in) {
    F::object(in, "failure record");
    return RechunkLedger::Failure{.attempts = F::integer(F::required(in, "attempts"), "attempts"),
                                  .last = F::date(F::required(in, "last"), "last"),
                                  .reason = F::text(F::required(in, "reason"), "reason")};
}

// Removes `name` inside `directory` with everything below it; a symbolic
// link is removed itself. Nesting is bounded: nothing this program writes
// is nested at all.
bool removeTreeAt(int directory, const std::string& name, int depth = 0) {
    // A plain removal comes first, so a file or link goes in one step and only EISDIR leads into a
    // folder. The entry named by the caller has depth 0; a folder met at depth 16 is not opened,
    // and the folders above it then stay too because they are not empty.
    auto error = removeAt(directory, name);
    if (!error) return true;
    if (error.value() != EISDIR || depth >= 16) return false;
    std::error_code openError;
    auto folder = openDirectoryAt(directory, name, /*create=*/false, 0, openError);
    if (!folder) return false;
    // Results of the inner removals are dropped: if one fails, this folder is not empty, so its
    // own removal below fails and reports it.
    for (const auto& inner : listNames(folder.get())) removeTreeAt(folder.get(), inner, depth + 1);
    return !removeAt(directory, name, /*isDirectory=*/true);
}

}  // namespace

void to_json(json& out, const RechunkJob& job) {
    out = json{{"scope", job.scope.uppercased()},
               {"fileId", job.fileId.uppercased()},
               {"path", job.path},
               {"size", job.size},
               {"version", job.version},
               {"oldContentId", job.oldContentId.uppercased()},
               {"oldChunkSize", job.oldChunkSize},
               {"newContentId", job.newContentId.uppercased()},
               {"newChunkSize", job.newChunkSize},
               {"phase", std::string(rawValue(job.phase))},
               {"digests", job.digests},
               {"started", wholeSecondISO8601(job.started)},
               {"phaseSince", wholeSecondISO8601(job.phaseSince)}};
}

// Members are filled one after another, so a throw leaves `job` half filled. Reading through
// get<RechunkJob>() hides that, as the new job is lost with the exception.
void from_json(const json& in, RechunkJob& job) {
    F::object(in, "job");
    job.scope = F::uuid(F::required(in, "scope"), "scope");
    job.fileId = F::uuid(F::required(in, "fileId"), "fileId");
    job.path = F::text(F::required(in, "path"), "path");
    // The parser gives a negative number a signed type, so -1 is refused here while 0 is accepted.
    job.size = F::unsignedInteger(F::required(in, "size"), "size");
    job.version = F::integer(F::required(in, "version"), "version");
    job.oldContentId = F::uuid(F::required(in, "oldContentId"), "oldContentId");
    job.oldChunkSize = positive(F::required(in, "oldChunkSize"), "oldChunkSize");
    job.newContentId = F::uuid(F::required(in, "newContentId"), "newContentId");
    job.newChunkSize = positive(F::required(in, "newChunkSize"), "newChunkSize");
    auto phase = parseRechunkPhase(F::text(F::required(in, "phase"), "phase"));
    if (!phase) corrupt("phase is not a known phase");
    job.phase = *phase;
    const auto& digests = F::required(in, "digests");
    if (!digests.is_array()) corrupt("digests is not a list");
    job.digests.clear();
    for (const auto& digest : digests) job.digests.push_back(F::text(digest, "digests"));
    job.started = F::date(F::required(in, "started"), "started");
    job.phaseSince = F::date(F::required(in, "phaseSince"), "phaseSince");
}

void to_json(json& out, const RechunkLedger& ledger) {
    out = json::object();
    if (ledger.job) out["job"] = *ledger.job;
    // The lambda is needed because encode is overloaded, and the bare name would not tell the
    // template which one to take.
    out["done"] = encodeUUIDMap(ledger.done, [](const RechunkLedger::Done& done) { return encode(done); });
    out["failures"] =
        encodeUUIDMap(ledger.failures, [](const RechunkLedger::Failure& failure) { return encode(failure); });
}

void from_json(const json& in, RechunkLedger& ledger) {
    F::object(in, "re-chunk ledger");
    // A missing or null job means none, but a malformed one throws and takes the done and failure
    // records with it. Both maps must be present even when empty, as [].
    ledger.job = F::optionalValue(in, "job", [](const json& job, const char*) { return job.get<RechunkJob>(); });
    ledger.done = decodeUUIDMap<RechunkLedger::Done>(F::required(in, "done"), "done", decodeDone);
    ledger.failures = decodeUUIDMap<RechunkLedger::Failure>(F::required(in, "failures"), "failures", decodeFailure);
}

std::optional<std::filesystem::path> rechunkLedgerURL() {
    auto drive = sharedDriveFolder();
    if (!drive) return std::nullopt;
    return *drive / "rechunk.json";
}

RechunkLedger loadRechunkLedger() { return StoreFiles::loadWholeJSON<RechunkLedger>(rechunkLedgerURL()); }

bool saveRechunkLedger(const RechunkLedger& ledger) { return StoreFiles::saveWholeJSON(rechunkLedgerURL(), ledger); }

std::vector<std::filesystem::path> removeUnownedStagedCopies(const std::vector<DriveScope>& scopes,
                                                             const RechunkLedger& ledger) {
    std::vector<std::filesystem::path> removed;
    for (const auto& scope : scopes) {
        auto driveFolder = scope.folder();
        if (!driveFolder) continue;
        std::error_code error;
        auto drive = openDirectory(*driveFolder, error);
        if (!drive) continue;
        auto rechunk = openDirectoryAt(drive.get(), "Rechunk", /*create=*/false, 0, error);
        if (!rechunk) continue;
        std::optional<std::string> owned;
        // Staged copies are matched by the lower-case text of the job's file identifier. In a
        // drive that is not the job's, `owned` stays empty, and an empty optional equals no name,
        // so every entry there is up for removal.
        if (ledger.job && ledger.job->scope == scope.id) owned = ledger.job->fileId.lowercased();
        for (const auto& name : listNames(rechunk.get())) {
            if (name == owned) continue;
            // An entry that could not be removed completely is not reported, though some of its
            // contents may be gone.
            if (removeTreeAt(rechunk.get(), name)) removed.push_back(*driveFolder / "Rechunk" / name);
        }
    }
    return removed;
}

}  // namespace tarnu
