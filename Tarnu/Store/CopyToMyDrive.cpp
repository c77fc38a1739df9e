/*
 * Turns file ids of one drive into paths on its mounted volume and copies them on a worker thread
 * into the mounted main drive. The request is resolved on the caller's thread; the worker then
 * mounts the destination if needed, copies item by item and posts one outcome. The count of
 * running copies is atomic, and a mutex guards the list of threads. Finished threads stay in that
 * list until wait joins them.
 */
#include "Tarnu/Store/CopyToMyDrive.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "Tarnu/Store/DriveCatalog.h"
#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Catalog/DriveSync.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {
namespace fs = std::filesystem;
namespace {

// Names as the volume compares them: canonically equivalent and ignoring case.
std::string caseless(std::string_view name) {
    std::string out;
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    text.foldCase();
    // Composing comes last because case folding can itself produce decomposed sequences. An
    // accented letter stored as one character or as letter plus accent then gives the same text.
    text.toUTF8String(out);
    return composedForm(out);
}

}  // namespace

CopyToMyDrive::CopyToMyDrive(std::shared_ptr<Mounter> mounter, std::shared_ptr<Notices> notices)
    : mounter_(std::move(mounter)), notices_(std::move(notices)) {}

// Workers use this object's members through `this`, so they must end before any member is
// destroyed.
CopyToMyDrive::~CopyToMyDrive() { wait(); }

void CopyToMyDrive::wait() {
    std::vector<std::jthread> tasks;
    {
        // The threads are moved out under the lock but joined outside it, so another thread can
        // still start a copy meanwhile. A copy started after the swap is not waited for.
        std::lock_guard guard(lock_);
        tasks.swap(tasks_);
    }
    tasks.clear();  // joins
}

std::string CopyToMyDrive::uniqueName(std::string_view name, bool folder, const std::vector<std::string>& taken) {
    std::set<std::string> names;
    for (auto& t : taken) names.insert(caseless(t));
    if (!names.contains(caseless(name))) return std::string(name);
    auto [stem, extension] = DriveSync::splitExtension(name, folder);
    // With "plan.TXT" and "Plan 2.txt" taken, "Plan.txt" matches the first ignoring case, 2 is in
    // use, and the result is "Plan 3.txt". The search ends because the taken names are finite.
    for (std::size_t n = 2;; ++n) {
        auto candidate = stem + " " + std::to_string(n) + extension;
        if (!names.contains(caseless(candidate))) return candidate;
    }
}

std::vector<CopyToMyDrive::Item> CopyToMyDrive::select(const std::vector<UUID>& fileIds,
                                                       const std::vector<DriveEntry>& entries,
                                                       const fs::path& mountPoint) {
    auto lookup = DriveCatalog::lookup(entries);
    std::vector<const DriveEntry*> taken;
    // All taken ids are gathered before any parent is tested, so a file inside a taken folder is
    // recognised even when the folder comes later in the request.
    std::set<UUID> takenIds;
    for (auto& id : fileIds) {
        auto found = lookup.find(id);
        if (found == lookup.end()) continue;
        taken.push_back(found->second);
        takenIds.insert(id);
    }
    std::vector<Item> items;
    for (auto* entry : taken) {
        bool inside = false;
        // Walks up the parents until a taken one is found: for a file in B in A, with A taken, the
        // walk passes B, reaches A and drops the file. The visited set ends the walk when damaged
        // entries form a parent loop.
        std::set<UUID> visited{entry->fileId};
        auto parent = entry->parentId;
        while (parent && visited.insert(*parent).second) {
            if (takenIds.contains(*parent)) {
                inside = true;
                break;
            }
            auto found = lookup.find(*parent);
            if (found == lookup.end()) break;
            parent = found->second->parentId;
        }
        if (inside) continue;
        auto path = DriveCatalog::path(*entry, lookup);
        if (!path) continue;
        auto source = containedJoinPath(mountPoint, *path);
        if (!source) continue;
        items.push_back({std::move(*source), entry->state == DriveEntry::State::folder});
    }
    return items;
}

CopyToMyDrive::Outcome CopyToMyDrive::copyItems(const std::vector<Item>& items, const fs::path& destination) {
    Outcome outcome;
    // The destination is listed once and each copied name is added afterwards. Two items called
    // "a.txt" from different folders thus become "a.txt" and "a 2.txt".
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(destination, error); !error && it != fs::directory_iterator();
         it.increment(error))
        names.push_back(it->path().filename().string());
    for (auto& item : items) {
        auto name = uniqueName(item.source.filename().string(), item.isFolder, names);
        auto target = containedJoin(destination, {name});
        if (!target) {
            outcome.error = std::make_error_code(std::errc::invalid_argument);
            return outcome;
        }
        std::error_code copyError;
        if (item.isFolder) {
            // Symbolic links inside the folder are copied as links and not followed, so the copy
            // does not pull in what they point to.
            fs::copy(item.source, *target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copyError);
        } else {
            // With no options set, an existing target is an error, so a file that appeared after
            // the listing is not overwritten.
            fs::copy_file(item.source, *target, fs::copy_options::none, copyError);
        }
        if (copyError) {
            outcome.error = copyError;
            return outcome;
        }
        names.push_back(name);
        outcome.names.push_back(name);
    }
    return outcome;
}

void CopyToMyDrive::copy(const std::vector<UUID>& fileIds, const DriveScope& from) {
    // A catalogue that cannot be loaded counts as empty: no id matches, and the request ends
    // without a thread or a notice.
    auto catalog = DriveCatalog::load(from).value_or(DriveCatalog{});
    auto mountPoint = mounter_->mountURL(from.id);
    if (!mountPoint) {
        // Dropping the request silently would leave the person waiting for a
        // copy that never comes.
        bool named = std::any_of(fileIds.begin(), fileIds.end(), [&](auto& id) {
            return std::any_of(catalog.entries.begin(), catalog.entries.end(), [&](auto& e) { return e.fileId == id; });
        });
        if (named && notices_) notices_->postCopyFailed(std::string(sourceNotConnected));
        return;
    }
    auto items = select(fileIds, catalog.entries, *mountPoint);
    if (items.empty()) return;
    // Counted before the thread exists; otherwise a quick worker could decrement first and
    // copying() would briefly be negative.
    ++copying_;
    std::lock_guard guard(lock_);
    tasks_.emplace_back([this, items = std::move(items)] { run(items); });
}

void CopyToMyDrive::run(std::vector<Item> items) {
    // connect gives no result, so the mounted state and the path are asked for afresh afterwards.
    if (!mounter_->isMounted()) mounter_->connect();
    auto destination = mounter_->mountedAt();
    if (mounter_->isMounted() && destination) {
        auto outcome = copyItems(items, *destination);
        if (notices_) {
            if (outcome.error)
                notices_->postCopyFailed(outcome.error.message());
            else
                notices_->postCopied(outcome.names, mounter_->mainName().value_or("Tarnu"));
        }
    } else if (notices_) {
        notices_->postCopyFailed(std::string(notConnected));
    }
    // Comes after the notice, so copying() stays above zero until the outcome has been posted.
    --copying_;
}

}  // namespace tarnu
