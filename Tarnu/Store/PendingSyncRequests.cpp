#include "Tarnu/Store/PendingSyncRequests.h"

#include "TarnuCore/Catalog/CatalogJSON.h"

namespace tarnu::PendingSyncRequests {

std::string key(const DriveScope& drive) { return "syncRequests-" + drive.id.uppercased(); }

SyncRequests read(const SharedDefaults& defaults, const DriveScope& drive) {
    try {
        if (auto value = defaults.getValue(key(drive)); value && value->is_object()) return value->get<SyncRequests>();
    } catch (const std::exception&) {
    }
    return {};
}

void write(SharedDefaults& defaults, const DriveScope& drive, const SyncRequests& requests) {
    if (requests.isEmpty()) {
        defaults.remove(key(drive));
        return;
    }
    defaults.setValue(key(drive), nlohmann::json(requests));
}

}  // namespace tarnu::PendingSyncRequests
