/*
 * Passes file manager actions to the application through small JSON files and carries them out.
 * write() drops a request into the Requests folder; processRequests() reads and deletes the
 * waiting files, sorts them by date and applies them one after another. Pin changes gather in a
 * batch map from drive id to pin set, which pinSet() fills on first use and which reaches
 * pinned.json after the last request. freeUp() also deletes cached chunks, sparing objects that
 * pinnedElsewhere() finds pinned by other drives. The remaining actions go to the caller's
 * handlers.
 */
#include "Tarnu/Store/FinderRequest.h"

#include <algorithm>
#include <array>

#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCore/Reader/DiskChunkCache.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Read in both directions, by rawValue() and finderActionFromRaw(), so an action added to the enum
// needs its row here; without one it would be written as "keep" and carried out as such.
constexpr std::array<std::pair<FinderRequest::Action, std::string_view>, 6> actionNames{{
    {FinderRequest::Action::keep, "keep"},
    {FinderRequest::Action::freeUp, "freeUp"},
    {FinderRequest::Action::share, "share"},
    {FinderRequest::Action::versions, "versions"},
    {FinderRequest::Action::copyToMine, "copyToMine"},
    {FinderRequest::Action::comments, "comments"},
}};

[[noreturn]] void corrupt(const std::string& detail) { throw StoreError(StoreError::Case::dataCorrupted, detail); }

std::vector<UUID> uuidList(const json& value, const char* key) {
    if (!value.is_array()) corrupt(std::string(key) + " is not a list");
    std::vector<UUID> ids;
    for (const auto& item : value) ids.push_back(StoreFields::uuid(item, key));
    return ids;
}

json uuidArray(const auto& ids) {
    auto array = json::array();
    for (const auto& id : ids) array.push_back(id.uppercased());
    return array;
}

}  // namespace

std::string_view rawValue(FinderRequest::Action action) {
    for (const auto& [value, name] : actionNames)
        if (value == action) return name;
    return "keep";
}

std::optional<FinderRequest::Action> finderActionFromRaw(std::string_view text) {
    for (const auto& [value, name] : actionNames)
        if (name == text) return value;
    return std::nullopt;
}

void to_json(json& out, const FinderRequest& request) {
    out = json::object();
    out["action"] = std::string(rawValue(request.action));
    out["created"] = wholeSecondISO8601(request.created);
    if (request.drive && *request.drive != DriveScope::main.id) out["drive"] = request.drive->uppercased();
    out["fileIds"] = uuidArray(request.fileIds);
}

void from_json(const json& in, FinderRequest& request) {
    StoreFields::object(in, "a request");
    // Filled aside and moved over at the end, so a throw halfway leaves the caller's request as it
    // was.
    FinderRequest decoded;
    auto action = finderActionFromRaw(StoreFields::text(StoreFields::required(in, "action"), "action"));
    if (!action) corrupt("action is not one of the request actions");
    decoded.action = *action;
    decoded.created = StoreFields::date(StoreFields::required(in, "created"), "created");
    if (auto* drive = StoreFields::optional(in, "drive")) {
        UUID id = StoreFields::uuid(*drive, "drive");
        if (id != DriveScope::main.id) decoded.drive = id;
    }
    decoded.fileIds = uuidList(StoreFields::required(in, "fileIds"), "fileIds");
    request = std::move(decoded);
}

std::optional<fs::path> requestsFolder() {
    auto drive = sharedDriveFolder();
    if (!drive) return std::nullopt;
    return *drive / "Requests";
}

void FinderRequest::write() const {
    auto folder = requestsFolder();
    if (!folder) return;
    std::string data;
    try {
        data = makeJSONEncoder().encode(json(*this));
    } catch (const StoreError&) {
        return;
    }
    StoreFiles::makeFolder(*folder);
    // The random name keeps one waiting request from overwriting another, and the ".json" ending
    // is what processRequests() looks for.
    StoreFiles::writeWhole(*folder / (UUID::random().lowercased() + ".json"), data);
}

std::vector<DriveScope> localDrives() {
    std::vector<DriveScope> others;
    if (auto folder = sharedDriveFolder()) {
        std::error_code error;
        // The UUID test passes over the main drive's own contents, such as Staging or
        // catalog.json, which lie beside the other drives' folders. A failure while listing keeps
        // the drives found so far.
        for (fs::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error))
            if (auto id = UUID::parse(it->path().filename().string())) others.push_back({*id});
    }
    std::sort(others.begin(), others.end(),
              [](const DriveScope& a, const DriveScope& b) { return a.id.uppercased() < b.id.uppercased(); });
    // Added after the sort so that it stays first whatever the other ids are, and present even
    // without a container.
    others.insert(others.begin(), DriveScope::main);
    return others;
}

std::string chunkFolderName(const UUID& object) { return DiskChunkCache::folderName(ObjectID(object.lowercased())); }

std::optional<fs::path> chunkFolder(const UUID& object) {
    auto container = sharedContainerURL();
    if (!container) return std::nullopt;
    return DiskChunkCache::folderIn(*container) / chunkFolderName(object);
}

namespace {

std::vector<DriveEntry> catalogueEntries(const DriveScope& drive) {
    auto catalog = DriveCatalog::load(drive);
    return catalog ? catalog->entries : std::vector<DriveEntry>{};
}

// Reads pinned.json the first time a drive comes up in a batch and hands out the same set
// afterwards, so a freeUp sees what an earlier keep added. The reference stays valid while other
// drives are added, since std::map does not move its elements.
std::set<UUID>& pinSet(std::map<UUID, std::set<UUID>>& batch, const DriveScope& drive) {
    auto found = batch.find(drive.id);
    if (found == batch.end()) found = batch.emplace(drive.id, PinnedFiles::read(drive).fileIds).first;
    return found->second;
}

void freeUp(const FinderRequest& request, std::map<UUID, std::set<UUID>>& batch) {
    const DriveScope drive = request.scope();
    auto& pinned = pinSet(batch, drive);
    for (const auto& id : request.fileIds) pinned.erase(id);
    const auto entries = catalogueEntries(drive);
    // The batch goes in as well, so a keep for another drive earlier in this batch protects its
    // objects although pinned.json has not been rewritten yet.
    const auto keptElsewhere = FinderRequestProcessing::pinnedElsewhere(drive, batch);
    for (const auto& fileId : request.fileIds) {
        // Collects the ids whose chunk folders belong to this file. A file F with content C2 that
        // replaced C1 gives F, C1 and C2; a file missing from the catalogue gives just F.
        std::set<UUID> candidates{fileId};
        auto entry =
            std::find_if(entries.begin(), entries.end(), [&](const DriveEntry& e) { return e.fileId == fileId; });
        if (entry != entries.end()) {
            candidates.insert(entry->contentId.value_or(entry->fileId));
            if (entry->replacedContentIds)
                candidates.insert(entry->replacedContentIds->begin(), entry->replacedContentIds->end());
        }
        for (const auto& object : candidates) {
            // Chunk folders are named by object alone, not by drive, so an object pinned through
            // another drive has to stay.
            if (keptElsewhere.count(object)) continue;
            if (auto folder = chunkFolder(object)) {
                std::error_code ignored;
                fs::remove_all(*folder, ignored);
            }
        }
    }
}

}  // namespace

std::set<UUID> FinderRequestProcessing::pinnedElsewhere(const DriveScope& excluding,
                                                        const std::map<UUID, std::set<UUID>>& overrides) {
    std::set<UUID> objects;
    for (const auto& drive : localDrives()) {
        if (drive.id == excluding.id) continue;
        auto overridden = overrides.find(drive.id);
        // An override counts even when it is empty: a drive whose last pin was freed in this batch
        // keeps nothing, whatever its pinned.json still says.
        const std::set<UUID> pinned =
            overridden != overrides.end() ? overridden->second : PinnedFiles::read(drive).fileIds;
        if (pinned.empty()) continue;
        for (const auto& entry : catalogueEntries(drive))
            if (pinned.count(entry.fileId)) objects.insert(entry.contentId.value_or(entry.fileId));
    }
    return objects;
}

void FinderRequestProcessing::processRequests(const FinderRequestHandlers& handlers) {
    auto folder = requestsFolder();
    if (!folder) return;
    std::error_code error;
    fs::directory_iterator it(*folder, error);
    if (error) return;
    std::vector<FinderRequest> requests;
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const fs::path file = it->path();
        if (file.extension() != ".json") continue;
        if (auto document = StoreFiles::readJSON(file)) {
            try {
                requests.push_back(document->get<FinderRequest>());
            } catch (const StoreError&) {
            }
        }
        // Deleted whether or not it decoded, and before any request is carried out, so the
        // handlers run when the files have already been dealt with.
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    if (requests.empty()) return;
    // Order decides the outcome for pins: keep at 10:00:01 and freeUp at 10:00:05 leave the file
    // unpinned, the reverse leaves it pinned. Requests of the same date stay in the order the
    // directory gave.
    std::stable_sort(requests.begin(), requests.end(),
                     [](const FinderRequest& a, const FinderRequest& b) { return a.created < b.created; });

    std::map<UUID, std::set<UUID>> batch;
    for (const auto& request : requests) {
        const DriveScope drive = request.scope();
        switch (request.action) {
            case FinderRequest::Action::keep: {
                auto& pinned = pinSet(batch, drive);
                pinned.insert(request.fileIds.begin(), request.fileIds.end());
                break;
            }
            case FinderRequest::Action::freeUp:
                freeUp(request, batch);
                break;
            case FinderRequest::Action::share: {
                std::vector<DriveFile> files;
                for (const auto& id : request.fileIds) files.push_back({drive, id});
                if (handlers.share) handlers.share(files);
                break;
            }
            case FinderRequest::Action::versions:
                // Ids after the first are ignored, and the empty check guards front(), which is
                // undefined on an empty vector.
                if (!request.fileIds.empty() && handlers.versions) handlers.versions({drive, request.fileIds.front()});
                break;
            case FinderRequest::Action::copyToMine:
                if (handlers.copyToMine) handlers.copyToMine(request.fileIds, drive);
                break;
            case FinderRequest::Action::comments:
                if (!request.fileIds.empty() && handlers.comments) handlers.comments({drive, request.fileIds.front()});
                break;
        }
    }
    // Actions passed to handlers do not go through pinSet(), so they add no drive to the batch and
    // cause no rewrite here.
    for (const auto& [id, pinned] : batch) PinnedFiles{pinned}.write(DriveScope{id});
}

}  // namespace tarnu
