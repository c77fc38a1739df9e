/*
 * Keeps each drive's sync requests as JSON under a key of its own in the shared defaults. Reading
 * and changing both go through decode, so a damaged value counts as no requests. write replaces
 * whatever is stored, while change edits the value it finds.
 */
#include "Tarnu/Store/PendingSyncRequests.h"

#include "TarnuCore/Catalog/CatalogJSON.h"

namespace tarnu::PendingSyncRequests {

std::string key(const DriveScope& drive) {
    if (drive == DriveScope::main) return "syncRequests";
    return "syncRequests-" + drive.id.lowercased();
}

SyncRequests decode(const std::optional<nlohmann::json>& value) {
    if (!value) return {};
    try {
        if (value->is_string()) return nlohmann::json::parse(value->get<std::string>()).get<SyncRequests>();
        if (value->is_object()) return value->get<SyncRequests>();
    } catch (const std::exception&) {
    }
    return {};
}

SyncRequests read(const SharedDefaults& defaults, const DriveScope& drive) {
    // decode catches its own parse errors; this try is for getValue, so a failing store also reads
    // as empty.
    try {
        return decode(defaults.getValue(key(drive)));
    } catch (const std::exception&) {
        return {};
    }
}

void write(SharedDefaults& defaults, const DriveScope& drive, const SyncRequests& requests) {
    if (requests.isEmpty()) {
        defaults.remove(key(drive));
        return;
    }
    defaults.setValue(key(drive), nlohmann::json(requests));
}

void change(SharedDefaults& defaults, const DriveScope& drive, const std::function<void(SyncRequests&)>& change) {
    defaults.update(key(drive), [&](const std::optional<nlohmann::json>& stored) -> std::optional<nlohmann::json> {
        SyncRequests requests = decode(stored);
        change(requests);
        // Having no value stand for "no requests" matches write, which removes the key instead of
        // storing an empty object.
        if (requests.isEmpty()) return std::nullopt;
        return nlohmann::json(requests);
    });
}

}  // namespace tarnu::PendingSyncRequests
