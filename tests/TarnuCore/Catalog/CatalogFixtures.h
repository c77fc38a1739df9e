/*
 * Builds catalogue items and manifests with predictable ids and a fixed device stamp, so that
 * tests can write expected values out by hand. A file item starts as a folder item and then has
 * its kind and content fields set, so both share the same stamp.
 */
#pragma once

#include <cstdio>
#include <string>

#include "TarnuCore/Catalog/SyncManifest.h"

namespace tarnu::testing {

// 00000000-0000-4000-8000-<n as 12 hex digits>: ids whose text order is n's order.
inline UUID id(unsigned n) {
    // Room for 24 fixed characters, twelve digits and the terminator, 37 in all.
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012X", n);
    return *UUID::parse(text);
}

inline SyncItem folderItem(unsigned n, std::string name, std::optional<UUID> parent = std::nullopt,
                           double modified = 0) {
    SyncItem item;
    item.id = id(n);
    item.parentId = parent;
    item.name = std::move(name);
    item.folder = true;
    item.modified = catalogTime(modified);
    item.device = "D1";
    item.deviceName = "Studio Mac";
    return item;
}

inline SyncItem fileItem(unsigned n, std::string name, std::optional<UUID> parent, std::optional<UUID> content,
                         std::uint64_t size = 0, double modified = 0) {
    auto item = folderItem(n, std::move(name), parent, modified);
    item.folder = false;
    item.contentId = content;
    item.size = size;
    item.chunkSize = 4194304;
    return item;
}

inline SyncManifest manifestOf(std::initializer_list<SyncItem> items) {
    SyncManifest manifest;
    // Items are keyed by their own id, so of two with the same id the later one stays.
    for (auto& item : items) manifest.items[item.id] = item;
    return manifest;
}

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace tarnu::testing
