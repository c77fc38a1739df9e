/*
 * Passes per-file records between two programs through small JSON files in a drive's working
 * folders. A result is written under its plain name; the taker renames it to a hidden claim,
 * decodes it, applies it, and then either deletes the claim or renames it back. The file name is
 * thus the only state the two sides share, and a claim left by a pass that died is itself the note
 * that the work is unfinished. Changes made by applying must be saved before finish() deletes the
 * claims. Stream and sent records are simpler: they are replaced whole, read without claiming and
 * removed together.
 */
#include "Tarnu/Store/DriveResult.h"

#include <unistd.h>

#include <array>
#include <vector>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

using nlohmann::json;
namespace F = StoreFields;

namespace {

// Both directions of the conversion search this one table, so a new kind needs a row here: without
// it rawValue gives empty text, which the reader then refuses.
constexpr std::array<std::pair<DriveResult::Kind, std::string_view>, 5> kindTexts{{
    {DriveResult::Kind::uploaded, "uploaded"},
    {DriveResult::Kind::refreshedURL, "refreshedURL"},
    {DriveResult::Kind::deleted, "deleted"},
    {DriveResult::Kind::failed, "failed"},
    {DriveResult::Kind::rechunked, "rechunked"},
}};

// Encodes and writes one record of a drive's working folders; nothing
// without a location, failures ignored.
void writeRecord(const std::optional<std::filesystem::path>& location, const DriveScope& scope, const json& value) {
    if (!location) return;
    std::string data;
    try {
        // Encoded before the folders are made, so a value that cannot be encoded changes nothing
        // on disk.
        data = makeJSONEncoder().encode(value);
    } catch (const StoreError&) {
        return;
    }
    scope.makeFolders();
    StoreFiles::writeWhole(*location, data);
}

// Callers cannot tell a missing location, a missing file and a refused record apart: each gives
// nothing.
template <typename Record>
std::optional<Record> readRecord(const std::optional<std::filesystem::path>& location) {
    if (!location) return std::nullopt;
    auto document = StoreFiles::readJSON(*location);
    if (!document) return std::nullopt;
    try {
        return document->get<Record>();
    } catch (const StoreError&) {
        return std::nullopt;
    }
}

std::optional<DriveResult> decodeResult(const Bytes& bytes) {
    // With exceptions off, malformed text yields a discarded value instead of a throw. Empty input
    // is malformed too, so a record file of zero bytes ends here as nothing.
    auto document = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return std::nullopt;
    try {
        return document.get<DriveResult>();
    } catch (const StoreError&) {
        return std::nullopt;
    }
}

constexpr std::string_view claimSuffix = ".claimed";

// "ab.json" becomes ".ab.json.claimed". The leading dot makes isDriveResultName refuse the claim,
// so a listing for new records passes over it.
std::string claimName(std::string_view record) {
    // Appended into one reserved string: GCC 12 warns of an overlap (a false
    // one) in the concatenation once it is inlined into the claim.
    std::string name;
    name.reserve(1 + record.size() + claimSuffix.size());
    name.append(".").append(record).append(claimSuffix);
    return name;
}

// Moves a claimed record back under its name, unless a newer record took
// that name meanwhile: the newer one replaces it, as any newer record does.
void putBack(int directory, const std::string& claimed, const std::string& record) {
    // The rename itself must refuse an existing target; a separate check beforehand could miss a
    // record arriving in between and overwrite it. After any other failure the claim stays, and
    // the next claim() tries it again.
    if (renameAt(directory, claimed, directory, record, /*replace=*/false) == std::errc::file_exists)
        removeAt(directory, claimed);
}

}  // namespace

// The path check keeps a name from leading out of the folder, since names recovered from claims
// are used as rename targets.
bool isDriveResultName(std::string_view name) {
    return isSafePathComponent(name) && !name.starts_with(".") && name.ends_with(".json");
}

std::string_view rawValue(DriveResult::Kind kind) {
    for (auto& [value, text] : kindTexts)
        if (value == kind) return text;
    return {};
}

std::optional<DriveResult::Kind> parseDriveResultKind(std::string_view text) {
    for (auto& [value, raw] : kindTexts)
        if (raw == text) return value;
    return std::nullopt;
}

void to_json(json& out, const DriveResult& result) {
    out = json::object();
    out["fileId"] = result.fileId.uppercased();
    out["kind"] = std::string(rawValue(result.kind));
    out["version"] = result.version;
    if (result.url) out["url"] = *result.url;
    if (result.urlExpires) out["urlExpires"] = wholeSecondISO8601(*result.urlExpires);
    if (result.message) out["message"] = *result.message;
    if (result.keyVersion) out["keyVersion"] = *result.keyVersion;
    if (result.keyScope) out["keyScope"] = *result.keyScope;
    if (result.keyAccess) out["keyAccess"] = result.keyAccess->uppercased();
    if (result.contentId) out["contentId"] = result.contentId->uppercased();
    if (result.previousContentId) out["previousContentId"] = result.previousContentId->uppercased();
    if (result.chunkSize) out["chunkSize"] = *result.chunkSize;
}

// Filled in a local and assigned last, so a throw leaves the caller's result untouched. For a
// claimed record, a throw here means it is deleted and reported as discarded.
void from_json(const json& in, DriveResult& result) {
    F::object(in, "a result");
    DriveResult r;
    r.fileId = F::uuid(F::required(in, "fileId"), "fileId");
    auto kind = parseDriveResultKind(F::text(F::required(in, "kind"), "kind"));
    if (!kind) throw StoreError(StoreError::Case::dataCorrupted, "kind is none of the five kinds");
    r.kind = *kind;
    r.version = F::integer(F::required(in, "version"), "version");
    r.url = F::optionalValue(in, "url", F::text);
    if (r.url && !isUsableDownloadURL(*r.url))
        throw StoreError(StoreError::Case::dataCorrupted, "url is neither https nor loopback http");
    r.urlExpires = F::optionalValue(in, "urlExpires", F::date);
    r.message = F::optionalValue(in, "message", F::text);
    r.keyVersion = F::optionalValue(in, "keyVersion", F::integer);
    r.keyScope = F::optionalValue(in, "keyScope", F::text);
    r.keyAccess = F::optionalValue(in, "keyAccess", F::uuid);
    r.contentId = F::optionalValue(in, "contentId", F::uuid);
    r.previousContentId = F::optionalValue(in, "previousContentId", F::uuid);
    r.chunkSize = F::optionalValue(in, "chunkSize", F::integer);
    // Zero is accepted; -1 makes the whole record unreadable, not just this member.
    if (r.chunkSize && *r.chunkSize < 0) throw StoreError(StoreError::Case::dataCorrupted, "chunkSize is negative");
    result = std::move(r);
}

void DriveResult::write(const DriveScope& scope) const { writeRecord(scope.resultURL(fileId), scope, *this); }

void DriveResult::writeRechunk(const DriveScope& scope) const {
    writeRecord(scope.rechunkResultURL(fileId), scope, *this);
}

void writeDriveResults(const DriveScope& scope, const std::vector<DriveResult>& results) {
    if (results.empty()) return;
    auto folder = scope.resultsFolder();
    if (!folder) return;
    scope.makeFolders();
    std::error_code error;
    // Opened after the folders are made, because on a first write the folder may not exist before.
    // The same descriptor serves every placement and the final flush.
    auto directory = openDirectory(*folder, error);
    if (!directory) return;
    bool placed = false;
    for (const auto& result : results) {
        auto location = scope.resultURL(result.fileId);
        if (!location) continue;
        std::string data;
        try {
            data = makeJSONEncoder().encode(json(result));
        } catch (const StoreError&) {
            // One record that cannot be encoded is skipped, and the rest are still written.
            continue;
        }
        // Each replaced whole; the one flush of the folder below keeps the renames.
        if (!placeFileAt(directory.get(), location->filename().string(), asBytes(data), 0600)) placed = true;
    }
    // The renames are durable only once the folder's entries are on disk.
    if (placed) ::fsync(directory.get());
}

void takeDriveResults(const DriveScope& scope, const std::function<ResultDisposition(const DriveResult&)>& apply,
                      const std::function<void(const std::string& name)>& discarded,
                      const std::function<void()>& settle) {
    auto taken = ClaimedDriveResults::claim(scope, discarded);
    // Records applied but not yet saved stay claimed until `settle` saved
    // them, so a death in between finds them again at the next start.
    std::vector<ResultDisposition> dispositions;
    // Reserved ahead so that storing a disposition cannot fail for lack of memory after its record
    // has already been applied.
    dispositions.reserve(taken.size());
    try {
        // A throwing apply stores nothing, so the length of the list marks where the pass stopped.
        // If the third of five records throws, the list holds two dispositions: those two records
        // are handled by them, and the last three are put back.
        for (std::size_t i = 0; i < taken.size(); ++i) dispositions.push_back(apply(taken[i]));
    } catch (...) {
        // The record that threw and those after it are put back.
        if (settle) settle();
        taken.finish(dispositions);
        throw;
    }
    // If this throws, finish is not reached, and the destructor of `taken` puts all the records
    // back to be applied again. Applying a record a second time must therefore do no harm.
    if (settle) settle();
    taken.finish(dispositions);
}

ClaimedDriveResults ClaimedDriveResults::claim(const DriveScope& scope,
                                               const std::function<void(const std::string& name)>& discarded) {
    ClaimedDriveResults taken;
    auto folder = scope.resultsFolder();
    if (!folder) return taken;
    std::error_code error;
    // The descriptor is kept in the returned object, so finish() works in the very folder the
    // claims were made in.
    taken.directory_ = openDirectory(*folder, error);
    if (!taken.directory_) return taken;
    const int directory = taken.directory_.get();
    for (auto& name : listNames(directory)) {
        if (!name.starts_with(".") || !name.ends_with(claimSuffix)) continue;
        // Strips the dot and the suffix: ".ab.json.claimed" has 16 characters, so 16 - 1 - 8 = 7
        // are taken from position 1, giving "ab.json".
        auto record = name.substr(1, name.size() - 1 - claimSuffix.size());
        if (isDriveResultName(record)) putBack(directory, name, record);
    }
    // The folder is listed afresh because the loop above has just returned old claims to their
    // plain names, and this pass should take them too.
    for (auto& name : listNames(directory)) {
        if (!isDriveResultName(name)) continue;
        auto claimed = claimName(name);
        // Gone since the listing, or not ours to take.
        if (renameAt(directory, name, directory, claimed)) continue;
        // Read under the claimed name, after the rename: the plain name may by now hold a newer
        // record, which belongs to the next pass.
        auto bytes = readFileAt(directory, claimed, error);
        auto result = bytes ? decodeResult(*bytes) : std::nullopt;
        if (!result) {
            removeAt(directory, claimed);
            if (discarded) discarded(name);
            continue;
        }
        taken.claimed_.push_back({std::move(name), std::move(claimed), std::move(*result)});
    }
    return taken;
}

// After a finish() the list is empty and this does nothing; otherwise the empty dispositions put
// every claim back.
ClaimedDriveResults::~ClaimedDriveResults() { finish({}); }

void ClaimedDriveResults::finish(const std::vector<ResultDisposition>& dispositions) {
    if (!directory_) return;
    for (std::size_t i = 0; i < claimed_.size(); ++i) {
        const auto& record = claimed_[i];
        // A record past the end of the list is treated like one told to wait. The index test comes
        // first, since it guards the access after it.
        if (i < dispositions.size() && dispositions[i] == ResultDisposition::done)
            removeAt(directory_.get(), record.claimed);
        else
            putBack(directory_.get(), record.claimed, record.name);
    }
    // Emptied so that a second call, or the destructor, cannot touch these names again once
    // another pass may have claimed them.
    claimed_.clear();
}

// Looks without renaming anything, so it does not disturb a pass under way. A record and a claim
// of the same name give one entry in the set.
std::set<std::string> unappliedDriveResultNames(const DriveScope& scope) {
    std::set<std::string> names;
    auto folder = scope.resultsFolder();
    if (!folder) return names;
    std::error_code error;
    auto directory = openDirectory(*folder, error);
    if (!directory) return names;
    for (auto& name : listNames(directory.get())) {
        if (name.starts_with(".") && name.ends_with(claimSuffix)) {
            auto record = name.substr(1, name.size() - 1 - claimSuffix.size());
            if (isDriveResultName(record)) names.insert(std::move(record));
        } else if (isDriveResultName(name)) {
            names.insert(std::move(name));
        }
    }
    return names;
}

std::optional<DriveResult> unappliedDriveResult(const DriveScope& scope, const UUID& fileId) {
    auto location = scope.resultURL(fileId);
    if (!location) return std::nullopt;
    auto name = location->filename().string();
    // The plain name is tried first, because a record there was written after the claimed one. The
    // claim is reached when the plain file is missing, does not decode or names another file.
    for (const auto& candidate : {name, claimName(name)}) {
        std::error_code error;
        auto bytes = readFile(location->parent_path() / candidate, error);
        if (!bytes) continue;
        // The id inside must match as well as the file name, so a record stored under the wrong
        // name is not taken for this file's.
        if (auto result = decodeResult(*bytes); result && result->fileId == fileId) return result;
    }
    return std::nullopt;
}

void to_json(json& out, const StagingStream& stream) {
    out = {
        {"frozen", stream.frozen}, {"stale", stream.stale}, {"closed", stream.closed}, {"released", stream.released}};
}

// All four members are required, so a partial record is refused rather than filled with defaults
// such as stale = false, which could let a void stream pass as usable.
void from_json(const json& in, StagingStream& stream) {
    F::object(in, "a stream record");
    StagingStream s;
    s.frozen = F::unsignedInteger(F::required(in, "frozen"), "frozen");
    s.stale = F::flag(F::required(in, "stale"), "stale");
    s.closed = F::flag(F::required(in, "closed"), "closed");
    s.released = F::unsignedInteger(F::required(in, "released"), "released");
    stream = s;
}

void to_json(json& out, const StagingStream::Sent& sent) { out = {{"bytes", sent.bytes}}; }

void from_json(const json& in, StagingStream::Sent& sent) {
    F::object(in, "a sent record");
    sent.bytes = F::unsignedInteger(F::required(in, "bytes"), "bytes");
}

std::optional<StagingStream> StagingStream::read(const UUID& fileId, const DriveScope& scope) {
    return readRecord<StagingStream>(scope.streamURL(fileId));
}

void StagingStream::write(const UUID& fileId, const DriveScope& scope) const {
    writeRecord(scope.streamURL(fileId), scope, *this);
}

void StagingStream::removeFiles(const UUID& fileId, const DriveScope& scope) {
    std::error_code ignored;
    // Either location may be absent, and the error code overload keeps a failed removal of the
    // first file from stopping that of the second.
    for (auto location : {scope.streamURL(fileId), scope.sentURL(fileId)})
        if (location) std::filesystem::remove(*location, ignored);
}

std::optional<StagingStream::Sent> StagingStream::Sent::read(const UUID& fileId, const DriveScope& scope) {
    return readRecord<Sent>(scope.sentURL(fileId));
}

void StagingStream::Sent::write(const UUID& fileId, const DriveScope& scope) const {
    writeRecord(scope.sentURL(fileId), scope, *this);
}

}  // namespace tarnu
