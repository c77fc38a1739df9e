#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/Store/DriveScope.h"
#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// What the application tells the file-system program about one file, as
// Results/<id>.json (the uploader) or Results/<id>.rechunk.json (the
// re-chunker). The file-system program applies each record to the catalogue
// and then deletes it (takeDriveResults).
struct DriveResult {
    enum class Kind { uploaded, refreshedURL, deleted, failed, rechunked };

    UUID fileId;
    Kind kind = Kind::uploaded;
    std::int64_t version = 0;
    std::optional<std::string> url;
    std::optional<StoreDate> urlExpires;
    std::optional<std::string> message;
    std::optional<std::int64_t> keyVersion;
    std::optional<std::string> keyScope;
    std::optional<UUID> keyAccess;
    std::optional<UUID> contentId;
    std::optional<UUID> previousContentId;
    std::optional<std::int64_t> chunkSize;

    // Writes the record as Results/<id>.json of the drive, replacing any
    // record of that file not yet applied; makes the drive's working folders
    // first. Nothing without a container; failures are ignored.
    void write(const DriveScope& scope) const;
    // The same at Results/<id>.rechunk.json, for the re-chunker.
    void writeRechunk(const DriveScope& scope) const;

    bool operator==(const DriveResult&) const = default;
};

// Whether a name in the Results folder is a record's (not a temporary file
// or a claim, which are hidden).
bool isDriveResultName(std::string_view name);

// Writes many records of one drive as `write` does, in order (a later record
// of the same file replaces an earlier one), with one flush of the Results
// folder for all of them rather than two flushes each. A record's own bytes
// are not flushed: one a crash cut short reads back empty or undecodable,
// which the file-system program discards, so its file stays pending and is
// uploaded again. Records that could not be written are left out; nothing
// without a container.
void writeDriveResults(const DriveScope& scope, const std::vector<DriveResult>& results);

std::string_view rawValue(DriveResult::Kind kind);
// Exactly one of the five texts, case-sensitive.
std::optional<DriveResult::Kind> parseDriveResultKind(std::string_view text);

// Reading throws StoreError for a missing required member, an unknown kind,
// or a url that may not be fetched (isUsableDownloadURL): any program of the
// user can write into the container, and a link taken into the catalogue is
// fetched later.
void to_json(nlohmann::json& out, const DriveResult& result);
void from_json(const nlohmann::json& in, DriveResult& result);

// What the applier did with one record.
enum class ResultDisposition {
    // Applied or deliberately ignored: the record is deleted.
    done,
    // Cannot be applied yet (a re-chunk take-over of an open file): the record
    // stays for a later pass unless a newer one for the same file has arrived.
    wait,
};

// The file-system program's pass over a drive's Results folder: every record
// whose name ends in ".json" is handed to `apply` once and deleted after it.
//
// Each record is first claimed by renaming it to a hidden name, so a newer
// record the application writes for the same file while the older one is
// being applied lands beside it and is kept for the next pass, never deleted
// unseen. A record that cannot be read or does not decode is deleted without
// effect and its name handed to `discarded` (a record the disk will not give
// would otherwise come back every pass). Claims left by a pass that did not
// finish are put back first.
// When `apply` throws, the record is put back and the exception passes on.
// With `settle`, the records applied are deleted only after it returned:
// it saves what they changed, so a program that dies before has them again.
void takeDriveResults(const DriveScope& scope, const std::function<ResultDisposition(const DriveResult&)>& apply,
                      const std::function<void(const std::string& name)>& discarded = {},
                      const std::function<void()>& settle = {});

// takeDriveResults in its steps, for a caller that applies the records under
// a lock it must not hold while the folder is read: `claim` puts back what
// an unfinished pass left and claims and reads every record there is (a
// record that cannot be read or decoded goes to `discarded` as above);
// `finish` then deletes the claims of the records applied and puts the rest
// back, as takeDriveResults does after `settle`.
class ClaimedDriveResults {
  public:
    static ClaimedDriveResults claim(const DriveScope& scope,
                                     const std::function<void(const std::string& name)>& discarded = {});
    ClaimedDriveResults(ClaimedDriveResults&&) = default;
    ClaimedDriveResults& operator=(ClaimedDriveResults&&) = delete;
    // Puts back every record not yet finished.
    ~ClaimedDriveResults();

    std::size_t size() const { return claimed_.size(); }
    const DriveResult& operator[](std::size_t index) const { return claimed_[index].result; }
    // Each record's disposition, in order; records it leaves out are put back.
    void finish(const std::vector<ResultDisposition>& dispositions);

  private:
    struct Claimed {
        std::string name;
        std::string claimed;
        DriveResult result;
    };
    ClaimedDriveResults() = default;
    UniqueFd directory_;
    std::vector<Claimed> claimed_;
};
// The names of the records in the drive's Results folder that the
// file-system program has not finished taking: records, and records it
// claimed and has not yet saved the catalogue for (given under the record's
// own name). Empty without a container or the folder.
std::set<std::string> unappliedDriveResultNames(const DriveScope& scope);
// The file's record of the uploader not yet applied (Results/<id>.json, or
// the claim a pass that did not finish left of it); nothing when there is
// none or it does not decode.
std::optional<DriveResult> unappliedDriveResult(const DriveScope& scope, const UUID& fileId);

// The stream record Streams/<id>.json of a big file still being copied in,
// written only by the file-system program; the uploader reads it.
struct StagingStream {
    // Bytes at the start of the staged copy that are final.
    std::uint64_t frozen = 0;
    // A write changed frozen bytes: the stream upload is void.
    bool stale = false;
    // The writer closed the file.
    bool closed = false;
    // Bytes at the start already freed on disk after they were sent.
    std::uint64_t released = 0;

    // Streams/<id>.sent.json, written only by the application.
    struct Sent {
        std::uint64_t bytes = 0;

        static std::optional<Sent> read(const UUID& fileId, const DriveScope& scope);
        void write(const UUID& fileId, const DriveScope& scope) const;

        bool operator==(const Sent&) const = default;
    };

    // The record, or nothing when there is no container or the file is
    // missing or unreadable (all four members are required).
    static std::optional<StagingStream> read(const UUID& fileId, const DriveScope& scope);
    // Replaces the record whole; failures are ignored.
    void write(const UUID& fileId, const DriveScope& scope) const;
    // Deletes the stream and sent records of the file; failures are ignored.
    static void removeFiles(const UUID& fileId, const DriveScope& scope);

    // True when an upload may start while the file is still copied in.
    bool allowsStreamUpload() const { return frozen > 0 && !stale && !closed; }

    bool operator==(const StagingStream&) const = default;
};

void to_json(nlohmann::json& out, const StagingStream& stream);
void from_json(const nlohmann::json& in, StagingStream& stream);
void to_json(nlohmann::json& out, const StagingStream::Sent& sent);
void from_json(const nlohmann::json& in, StagingStream::Sent& sent);

}  // namespace tarnu
