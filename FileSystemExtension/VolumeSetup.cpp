#include <fmt/format.h>

#include <cerrno>
#include <future>
#include <system_error>

#include "FileSystemExtension/ExtendedAttributes.h"
#include "FileSystemExtension/TarnuVolume.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UnifiedLog.h"

namespace tarnu {

namespace {

const UnifiedLog& volumeLog() {
    static const UnifiedLog log("volume");
    return log;
}

// Where a damaged catalog.json is kept: catalog.json.corrupt, or the first
// free catalog.json.corrupt-<n> so an older damaged copy is not replaced.
void moveAside(const std::filesystem::path& file) {
    std::error_code error;
    auto folder = openDirectory(file.parent_path(), error);
    if (!folder) return;
    auto name = file.filename().string();
    for (int n = 1; n <= 100; ++n) {
        auto aside = n == 1 ? name + ".corrupt" : fmt::format("{}.corrupt-{}", name, n);
        auto result = renameAt(folder.get(), name, folder.get(), aside, false);
        if (result.value() != EEXIST) return;
    }
}

// The last path component of a link, when the link has a scheme and a host.
std::optional<std::string> lastPathComponent(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    auto rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto path = rest.substr(slash);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path.substr(path.rfind('/') + 1));
}

// An AppleDouble file is a few kilobytes; a "._" file larger than this is
// left alone rather than read whole into memory.
constexpr std::uintmax_t largestAppleDouble = 64 * 1'048'576;

}  // namespace

std::shared_ptr<TarnuVolume> TarnuVolume::make(Options options) {
    std::shared_ptr<TarnuVolume> volume(new TarnuVolume(options));
    auto stored = volume->readCatalogFile();
    volume->scope.makeFolders();
    volume->loadCatalog(stored);
    volume->moveAppleDoubleFiles();
    volume->takeRemoteChanges();
    volume->note(fmt::format("drive: staging limit {} MB", volume->stagingLimit() / MiB));
    return volume;
}

std::optional<Bytes> TarnuVolume::readCatalogFile() {
    auto location = scope.catalogURL();
    if (!location) return std::nullopt;
    std::error_code error;
    auto data = readFile(*location, error);
    if (!data && error.value() == ENOENT) {
        replayJournal();
        return std::nullopt;
    }
    if (data) {
        try {
            catalog.replaceEntries(DriveCatalog::decode(nlohmann::json::parse(data->begin(), data->end())).entries);
            replayJournal();
            return data;
        } catch (const std::exception&) {
            // Falls through to keeping the file aside.
        }
    }
    // Starting from an empty catalogue and saving it would tell every other
    // computer that each file of the drive was deleted. Keep the damaged file
    // aside, serve nothing and change nothing until it is looked at.
    volumeLog().error(
        fmt::format("catalog.json of drive {} cannot be read; kept as catalog.json.corrupt, "
                    "the drive is read-only",
                    scope.id.lowercased()));
    if (data) moveAside(*location);
    catalogDamaged = true;
    readOnly = true;
    return std::nullopt;
}

void TarnuVolume::replayJournal() {
    // Changes made after the last save of catalog.json, when the volume
    // ended before its next one; the save that ends loading takes them in.
    if (auto applied = catalog.replayJournal(scope))
        note(fmt::format("drive: took {} changes not yet saved in catalog.json", applied));
}

void TarnuVolume::loadCatalog(const std::optional<Bytes>& stored) {
    using State = DriveEntry::State;
    // Every live entry takes its number first, so a dropped entry's number
    // stays used; a parent is found by the number of the first entry with its id.
    std::unordered_map<UUID, ItemID> numbers;
    for (const auto& entry : catalog.entries())
        if (entry.state != State::deleting) numbers.try_emplace(entry.fileId, takeNextID());

    std::vector<DriveEntry> kept;
    kept.reserve(catalog.size());
    ItemID number = ItemIDs::counterStart;
    int folders = 0, uploaded = 0, pending = 0;
    for (auto entry : catalog.entries()) {
        if (entry.state == State::deleting) {
            kept.push_back(std::move(entry));
            continue;
        }
        ItemID identifier = ++number;
        if (isKeptOut(entry)) {
            // Shown nowhere here, but kept: without it this computer would
            // read as having deleted it.
            kept.push_back(std::move(entry));
            continue;
        }
        ItemID parent = ItemIDs::root;
        if (entry.parentId) {
            auto found = numbers.find(*entry.parentId);
            if (found != numbers.end()) parent = found->second;
        }
        std::shared_ptr<ByteSource> source;
        ItemType type = ItemType::file;
        switch (entry.state) {
            case State::uploaded: {
                if (entry.url) {
                    auto last = lastPathComponent(*entry.url);
                    auto fromURL = last ? UUID::parse(*last) : std::nullopt;
                    if (fromURL && fromURL != entry.contentId) {
                        entry.contentId = fromURL;
                        note(fmt::format("drive: {}: recovered content id from its URL", entry.name));
                    }
                }
                if (makeRemote) source = makeRemote(entry);
                if (!source) source = std::make_shared<UnavailableSource>(entry.size);
                ++uploaded;
                break;
            }
            case State::folder:
                type = ItemType::directory;
                ++folders;
                break;
            case State::writing:
            case State::pending:
            case State::localOnly: {
                if (entry.state == State::writing) {
                    entry.state = State::pending;
                    entry.version += 1;
                }
                std::shared_ptr<StagingSource> staged;
                if (auto location = scope.stagingFile(entry.fileId)) {
                    try {
                        staged = StagingSource::open(*location, false, clock);
                    } catch (const std::system_error&) {
                    }
                }
                if (!staged) {
                    // Dropping it would publish a delete of the file: an
                    // upload that finished is taken up instead.
                    auto recovered = entry.state == State::pending ? recoverUploaded(entry) : std::nullopt;
                    if (!recovered) {
                        // The other computers are told of it as a delete.
                        note(fmt::format("drive: dropping {}: staged data missing", entry.name));
                        volumeLog().error(fmt::format("drive {}: dropped {}, whose staged data is missing",
                                                      scope.id.lowercased(), entry.name));
                        continue;
                    }
                    entry = std::move(*recovered);
                    if (makeRemote) source = makeRemote(entry);
                    if (!source) source = std::make_shared<UnavailableSource>(entry.size);
                    ++uploaded;
                    break;
                }
                entry.size = staged->size();
                restoreStream(entry, *staged);
                source = std::move(staged);
                if (entry.state == State::pending) ++pending;
                break;
            }
            case State::deleting:
                break;
        }
        items.append(std::make_shared<TarnuItem>(entry.name, type, identifier, parent, std::move(source), entry.fileId,
                                                 entry.created, entry.modified));
        kept.push_back(std::move(entry));
    }
    // A load that changed nothing leaves catalog.json as it is. Its save
    // would write the same bytes again and wait for the disk to take them,
    // behind whatever else the computer is writing, while the drive's first
    // requests queue. What the load changed shows without encoding the
    // catalogue; only a file it left alone is compared with what a save
    // would write.
    const bool changed = kept != catalog.entries();
    catalog.replaceEntries(std::move(kept));
    if (!stored || changed || catalog.journalsHeldBytes() || !catalog.savedAs(*stored)) saveCatalog();
    note(fmt::format("drive: {} catalog entries ({} folders, {} uploaded, {} pending)", catalog.size(), folders,
                     uploaded, pending));
}

std::optional<DriveEntry> TarnuVolume::recoverUploaded(const DriveEntry& entry) {
    DriveEntry uploaded = entry;
    if (auto record = unappliedDriveResult(scope, entry.fileId);
        record && record->kind == DriveResult::Kind::uploaded && record->version == entry.version) {
        takeUpload(uploaded, *record);
        note(
            fmt::format("drive: {}: staged data missing; took its upload from the result not yet applied", entry.name));
        return uploaded;
    }
    // No record: the object the upload wrote is looked for. A first byte
    // that reads (and so opens under the file's key) shows it is there.
    if (!makeRemote || entry.size == 0) return std::nullopt;
    DriveEntry probe = entry;
    probe.state = DriveEntry::State::uploaded;
    probe.url.reset();
    probe.urlExpires.reset();
    auto source = makeRemote(probe);
    if (!source) return std::nullopt;
    auto answer = std::make_shared<std::promise<bool>>();
    auto read = answer->get_future();
    source->read(0, 1, [answer](ReadResult result) { answer->set_value(result && !result->empty()); });
    if (read.wait_for(recoveryProbePatience) != std::future_status::ready || !read.get()) return std::nullopt;
    probe.replacedContentIds.reset();
    probe.rechunk.reset();
    note(fmt::format("drive: {}: staged data missing; took the uploaded object from the store", entry.name));
    return probe;
}

void TarnuVolume::restoreStream(const DriveEntry& entry, StagingSource& source) {
    auto stream = StagingStream::read(entry.fileId, scope);
    if (!stream || stream->frozen == 0) return;
    if (stream->released > keptStagedHead) source.markReleased({keptStagedHead, stream->released});
    if (!stream->closed) {
        stream->closed = true;
        saveStream(entry.fileId, *stream);
    }
    growing[entry.fileId] = Growing{source.size(), entry.chunkSize, *stream};
}

void TarnuVolume::moveAppleDoubleFiles() {
    // With the catalogue unreadable every file would look deleted and lose
    // its attributes: leave xattrs.plist as it is.
    if (catalogDamaged) return;
    if (auto location = scope.xattrsURL()) {
        std::error_code error;
        if (auto data = readFile(*location, error))
            if (auto stored = decodeXattrsPlist(*data)) xattrs = std::move(*stored);
    }
    auto before = xattrs.size();
    std::erase_if(xattrs, [&](const auto& pair) {
        if (pair.first == rootXattrKey) return false;
        auto* found = catalog.find(pair.first);
        return !found || found->state == DriveEntry::State::deleting;
    });
    if (xattrs.size() != before) xattrsDirty = true;

    std::vector<ItemPtr> candidates;
    items.forEach([&](const ItemPtr& item) {
        if (item->name().starts_with("._") && item->isFile() && item->entryID && isLocalOnlyFile(*item))
            candidates.push_back(item);
    });
    int moved = 0;
    for (const auto& item : candidates) {
        auto location = scope.stagingFile(*item->entryID);
        if (!location) continue;
        std::error_code error;
        auto size = std::filesystem::file_size(*location, error);
        if (error || size > largestAppleDouble) continue;
        auto data = readFile(*location, error);
        if (!data) continue;
        auto attributes = appleDoubleAttributes(*data);
        if (!attributes) continue;
        auto target = items.child(item->parentIdentifier(), std::string_view(item->name()).substr(2));
        if (target && !isLocalOnlyFile(*target) && target->entryID) {
            auto& stored = xattrs[*target->entryID];
            for (auto& [name, value] : *attributes) stored.insert_or_assign(name, std::move(value));
        }
        discardLocalOnly(*item);
        ++moved;
    }
    if (moved > 0) {
        xattrsDirty = true;
        saveCatalog();
        note(fmt::format("drive: moved {} ._ files into extended attributes", moved));
    }
    saveXattrs();
}

}  // namespace tarnu
