/*
 * Keeps extended attributes in memory, in a map from an item's key to its named values, and
 * answers get, set, remove and list requests from it. Kernel names lose their "user." prefix on
 * the way in and get it back when listed. Changes are made under the volume's lock and mark the
 * map dirty; the volume's tick later has the whole map written out as one plist. The root shares
 * the map under a key of its own, and its Finder info is reported even when none was stored.
 */
#include <cerrno>
#include <string_view>

#include "FileSystemExtension/ExtendedAttributes.h"
#include "FileSystemExtension/TarnuVolume.h"
#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Platform/AtomicFile.h"

namespace tarnu {

const UUID TarnuVolume::rootXattrKey{};

namespace {

constexpr std::string_view userPrefix = "user.";
constexpr std::string_view finderInfo = "com.apple.FinderInfo";
// Linux has no ENOATTR; getxattr answers ENODATA for a missing attribute.
constexpr int noAttribute = ENODATA;

// The stored name of a kernel name in the "user." namespace; nothing for
// other namespaces.
std::optional<std::string_view> storedName(std::string_view name) {
    if (!name.starts_with(userPrefix)) return std::nullopt;
    return name.substr(userPrefix.size());
}

}  // namespace

// Nothing for an item that is not the root and has no entry ID: a read then finds no attribute, a
// change is refused and a list is empty.
std::optional<UUID> TarnuVolume::xattrKey(const TarnuItem& item) {
    if (item.identifier == ItemIDs::root) return rootXattrKey;
    return item.entryID;
}

VolumeResult<Bytes> TarnuVolume::getXattr(const TarnuItem& item, std::string_view name) {
    auto stored = storedName(name);
    if (!stored) return VolumeError{ENOTSUP};
    auto key = xattrKey(item);
    // The bare name "user." leaves an empty stored name, which reads as missing here but is
    // refused by setXattr.
    if (!key || stored->empty()) return VolumeError{noAttribute};
    std::optional<Bytes> value;
    {
        std::lock_guard guard(lock);
        auto file = xattrs.find(*key);
        if (file != xattrs.end()) {
            auto found = file->second.find(std::string(*stored));
            if (found != file->second.end()) value = found->second;
        }
    }
    if (*key == rootXattrKey && *stored == finderInfo) {
        // The root always shows the drive's icon: the has-custom-icon bit
        // of the Finder flags is set whatever was stored.
        if (!value) value = Bytes(32, 0);
        // The Finder flags are a big-endian 16-bit field at bytes 8 and 9, so the bit 0x0400 is
        // 0x04 in byte 8. A stored value of 4 bytes is padded to 32 first, or that index would be
        // out of range.
        if (value->size() < 32) value->resize(32, 0);
        (*value)[8] |= 0x04;
    }
    if (!value) return VolumeError{noAttribute};
    return std::move(*value);
}

VolumeResult<> TarnuVolume::setXattr(const TarnuItem& item, std::string_view name, std::optional<ByteView> value,
                                     XattrPolicy policy) {
    auto stored = storedName(name);
    if (!stored) return VolumeError{ENOTSUP};
    auto key = xattrKey(item);
    if (!key || stored->empty()) return VolumeError{ENOTSUP};
    std::string attribute(*stored);
    std::lock_guard guard(lock);
    auto file = xattrs.find(*key);
    bool exists = file != xattrs.end() && file->second.contains(attribute);
    switch (policy) {
        case XattrPolicy::remove:
            if (!exists) return VolumeError{noAttribute};
            file->second.erase(attribute);
            // An item that loses its last attribute leaves the map, so no empty record is saved
            // for it.
            if (file->second.empty()) xattrs.erase(file);
            xattrsDirty = true;
            return {};
        case XattrPolicy::mustCreate:
            if (exists) return VolumeError{EEXIST};
            break;
        case XattrPolicy::mustReplace:
            if (!exists) return VolumeError{noAttribute};
            break;
        case XattrPolicy::always:
            break;
    }
    // Checked after the policy, so mustCreate on an existing attribute answers EEXIST even when no
    // value came with it.
    if (!value) return VolumeError{EINVAL};
    xattrs[*key].insert_or_assign(std::move(attribute), Bytes(value->begin(), value->end()));
    xattrsDirty = true;
    return {};
}

VolumeResult<std::vector<std::string>> TarnuVolume::listXattrs(const TarnuItem& item) {
    std::vector<std::string> names;
    auto key = xattrKey(item);
    if (!key) return names;
    {
        std::lock_guard guard(lock);
        auto file = xattrs.find(*key);
        if (file != xattrs.end())
            for (const auto& [attribute, value] : file->second) names.push_back(std::string(userPrefix) + attribute);
    }
    if (*key == rootXattrKey) {
        auto always = std::string(userPrefix) + std::string(finderInfo);
        // Matches getXattr, which answers this name for the root whatever is stored; the search
        // keeps a stored one from being listed twice.
        if (std::find(names.begin(), names.end(), always) == names.end()) names.push_back(always);
    }
    // Byte order of UTF-8 is the order of the scalar values.
    std::sort(names.begin(), names.end());
    return names;
}

// The caller holds the lock, as tick does. The dirty mark is cleared only once the file is
// written, so a failed write is tried again on the next tick.
void TarnuVolume::saveXattrs() {
    if (!xattrsDirty || catalogDamaged) return;
    auto location = scope.xattrsURL();
    if (!location) return;
    auto text = encodeXattrsPlist(xattrs);
    if (text.empty()) return;
    StoreFiles::makeFolder(location->parent_path());
    if (!writeFileAtomically(*location, asBytes(text), 0600)) xattrsDirty = false;
}

}  // namespace tarnu
