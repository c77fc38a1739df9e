/*
 * Lists a directory from a snapshot: `listing` builds the rows under the volume lock, and the
 * packer then takes them one by one with the lock free. A listing of the root may first rewrite
 * the "opened" marker. The cookie is a position in that snapshot, and the answer is the generation
 * it was taken at.
 */
#include <cerrno>

#include "FileSystemExtension/TarnuVolume.h"
#include "TarnuCore/Platform/AtomicFile.h"

namespace tarnu {

namespace {

// The application starts a sync of the drive when "opened" is newer than its
// last look; listing the root more often than this adds nothing.
constexpr std::chrono::seconds openedInterval{15};

}  // namespace

VolumeResult<std::int64_t> TarnuVolume::enumerateDirectory(const ItemPtr& directory, std::uint64_t cookie,
                                                           std::optional<std::uint32_t> wanted,
                                                           const DirectoryPacker& pack) {
    if (!directory || !directory->isDirectory()) return VolumeError{ENOTDIR};

    if (directory->identifier == ItemIDs::root) {
        if (auto marker = scope.openedURL()) {
            bool due;
            {
                std::lock_guard guard(lock);
                auto now = clock->date();
                due = !lastOpenedPoke || now - *lastOpenedPoke > openedInterval;
                if (due) lastOpenedPoke = now;
            }
            // The time was claimed under the lock, so of two listings at once only one writes. A
            // failed write is not retried until the interval has passed.
            if (due) (void)writeFileAtomically(*marker, {}, 0600);
        }
    }

    std::vector<ListingRow> rows;
    std::int64_t verifier;
    {
        std::lock_guard guard(lock);
        rows = listing(*directory, wanted);
        verifier = generation;
    }
    // The packer runs without the lock.
    for (auto index = cookie; index < rows.size(); ++index) {
        const auto& row = rows[index];
        const ItemAttributes* attributes = row.attributes ? &*row.attributes : nullptr;
        // The cookie names the row after this one: if the row at index 4 is refused, the last one
        // packed carried 4, and a call with cookie 4 starts at the refused row.
        if (!pack(row.name, row.item->itemType, row.item->identifier, index + 1, attributes)) break;
    }
    return verifier;
}

std::vector<TarnuVolume::ListingRow> TarnuVolume::listing(const TarnuItem& directory,
                                                          std::optional<std::uint32_t> wanted) const {
    std::vector<ListingRow> rows;
    auto children = items.children(directory.identifier);
    rows.reserve(children.size() + 2);
    // Only a listing without attributes has the dot rows, so its first child gets cookie 3,
    // otherwise 1.
    if (!wanted) {
        auto self = item(directory.identifier);
        auto parent = item(directory.parentIdentifier());
        rows.push_back({".", self ? self : root, std::nullopt});
        rows.push_back({"..", parent ? parent : root, std::nullopt});
    }
    for (auto& child : children) {
        std::optional<ItemAttributes> attributes;
        if (wanted) attributes = this->attributes(*child, *wanted);
        // Braced values are evaluated left to right: the name is read before `child` is moved
        // from.
        rows.push_back({child->name(), std::move(child), std::move(attributes)});
    }
    return rows;
}

}  // namespace tarnu
