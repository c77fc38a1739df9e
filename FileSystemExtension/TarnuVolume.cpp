/*
 * Sets up a mounted drive's volume, tears it down, and answers the small questions its other
 * operations ask: which item or entry an id means, whether a change is refused, and what a setting
 * says. Item lookups go through the item table and entry lookups through the catalogue, both under
 * the caller's lock, while settings are cached under a lock of their own. It also holds the
 * blocking copy that fills a staged file from a byte source.
 */
#include "FileSystemExtension/TarnuVolume.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <future>

#include "TarnuCrypto/Digest.h"

namespace tarnu {

TarnuVolume::Identity TarnuVolume::identity(const std::optional<MountedDrive>& drive) {
    auto fixed = *UUID::parse(fixedVolumeUUID);
    if (!drive) return {fixed, std::string(defaultVolumeName)};
    // The main drive's id is swapped for the fixed UUID, so it starts from the same base as a
    // volume without a drive record.
    auto base = drive->id == DriveScope::main.id ? fixed : drive->id;
    return {drive->volumeUUID(base), drive->name};
}

ItemPtr TarnuVolume::demoItem() {
    // Built once on first use and shared by every volume that shows it, so its dates are those of
    // the first call in the process.
    static const ItemPtr demo = [] {
        auto now = std::chrono::system_clock::now();
        std::string_view text = "hello from tarnu\n";
        return std::make_shared<TarnuItem>("hello.txt", ItemType::file, ItemIDs::demo, ItemIDs::root,
                                           std::make_shared<InMemorySource>(Bytes(text.begin(), text.end())),
                                           std::nullopt, now, now);
    }();
    return demo;
}

TarnuVolume::TarnuVolume(Options& options)
    : volumeIdentity(identity(options.drive)),
      root(std::make_shared<TarnuItem>("/", ItemType::directory, ItemIDs::root, ItemIDs::parentOfRoot, nullptr,
                                       std::nullopt, options.clock->date(), options.clock->date())),
      items(options.items ? *options.items : std::vector<ItemPtr>{demoItem()}),
      readOnly(options.drive && options.drive->isReadOnly()),
      makeRemote(std::move(options.makeRemote)),
      seedCache(std::move(options.seedCache)),
      log(std::move(options.log)),
      scope(options.scope),
      defaults(std::move(options.defaults)),
      clock(std::move(options.clock)),
      catalogSaved_(std::move(options.catalogSaved)),
      savingUnlocked_(std::move(options.savingUnlocked)),
      editCopied_(std::move(options.editCopied)),
      diskFree_(std::move(options.diskFree)),
      settingsWatch_(defaults ? std::make_unique<DefaultsWatch>(defaults->file()) : nullptr) {}

TarnuVolume::~TarnuVolume() {
    backgroundStop_.request_stop();
    // The last hold can go inside a tick, on the timer's own thread, which
    // cannot wait for itself: it ends on its own once the tick returns.
    if (timer_.joinable() && timer_.get_id() == std::this_thread::get_id()) {
        timer_.request_stop();
        timer_.detach();
    }
    // The saver can drop the last hold in the same way. In any other case the jthread members stop
    // and join their threads as they are destroyed.
    if (saver_.joinable() && saver_.get_id() == std::this_thread::get_id()) {
        saver_.request_stop();
        saver_.detach();
    }
}

ItemPtr TarnuVolume::item(ItemID identifier) const {
    if (identifier == ItemIDs::root) return root;
    return items.find(identifier);
}

std::optional<DriveEntry> TarnuVolume::entry(const std::optional<UUID>& fileId) const {
    if (!fileId) return std::nullopt;
    if (auto* found = catalog.find(*fileId)) return *found;
    return std::nullopt;
}

bool TarnuVolume::isLocalOnly(const std::vector<std::string>& names) { return onlySystemClutter(names); }

bool TarnuVolume::refusesChange(const std::vector<std::string>& names) const { return readOnly && !isLocalOnly(names); }

bool TarnuVolume::isStored(const TarnuItem& item) const {
    if (!item.entryID) return false;
    auto* found = catalog.find(*item.entryID);
    return found && found->state == DriveEntry::State::uploaded;
}

void TarnuVolume::note(std::string_view line) const {
    if (log) log->write(line);
}

ItemID TarnuVolume::folderIdentifier(const std::optional<UUID>& folderId) const {
    if (!folderId) return ItemIDs::root;
    // Items showing one entry are few; the first directory among them wins.
    ItemID found = ItemIDs::root;
    // The visit cannot be ended early, so this flag keeps later directories from replacing the
    // first. When no directory shows the entry, the answer stays the root.
    bool done = false;
    items.forEachWithEntry(*folderId, [&](const ItemPtr& item) {
        if (!done && item->isDirectory()) {
            found = item->identifier;
            done = true;
        }
    });
    return found;
}

std::optional<std::int64_t> TarnuVolume::settingMB(std::string_view key) const {
    // This test must come first: without defaults there is no settingsWatch_ to ask.
    if (!defaults) return std::nullopt;
    // Asked before every write: the settings file is looked at only when the
    // watch saw it touched, and read again only when it is another one
    // (every change replaces it) or changed, which one stat shows.
    std::lock_guard guard(settingsLock_);
    if (!settingsRead_ || settingsWatch_->mayHaveChanged()) {
        const auto stamp = defaults->stamp();
        if (!settingsRead_ || stamp != settingsStamp_) {
            try {
                settings_ = stamp.exists ? defaults->snapshot() : nlohmann::json::object();
            } catch (const std::exception&) {
                // Unreadable defaults act as absent.
                settings_ = nlohmann::json::object();
            }
            // The stamp was taken before the read, so a file replaced in between differs from it
            // at the next look. It is kept after a failed read too, so a broken file is not parsed
            // again until it changes.
            settingsStamp_ = stamp;
            settingsRead_ = true;
        }
    }
    auto found = settings_.find(key);
    if (found == settings_.end() || !found->is_number_integer()) return std::nullopt;
    // Larger unsigned values do not fit the signed type and would turn negative in the conversion
    // below.
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    auto value = found->get<std::int64_t>();
    if (value > 0) return value;
    return std::nullopt;
}

std::uint64_t TarnuVolume::stagingLimit() const {
    // An absent, non-integer, zero or negative setting falls back to the default: 10,240 *
    // 1,048,576 bytes, which is 10 GiB.
    return static_cast<std::uint64_t>(settingMB("stagingLimitMB").value_or(defaultStagingLimitMB)) * MiB;
}

}  // namespace tarnu

namespace tarnu {

bool TarnuVolume::copyContent(ByteSource& source, std::uint64_t size, StagingSource& into, std::stop_token stop) {
    std::uint64_t offset = 0;
    // The offset advances by what arrived, not by what was asked, so short reads are fine. With
    // full answers, 10 MiB takes reads at 0, 4 and 8 MiB, the last one returning 2 MiB.
    while (offset < size) {
        // Shared with the read: one given up on may still answer later.
        auto box = std::make_shared<std::promise<ReadResult>>();
        auto answer = box->get_future();
        source.read(offset, static_cast<std::int64_t>(copyRequestSize),
                    [box](ReadResult result) { box->set_value(std::move(result)); });
        // Waits in 50 ms slices so that a stop request is noticed even if the source never
        // answers.
        while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            if (stop.stop_requested()) return false;
        auto result = answer.get();
        // An empty answer before `size` is reached counts as failure; otherwise the loop would ask
        // for the same offset forever.
        if (!result || result->empty()) return false;
        auto written = into.write(*result, offset);
        if (!written || *written != result->size()) return false;
        offset += result->size();
    }
    // Each read asks for a full request even near the end, so a source longer than `size` can
    // overshoot, and this check catches that. For a size of 0 nothing is read, and the result is
    // true only if `into` is empty.
    return into.size() == size;
}

}  // namespace tarnu
