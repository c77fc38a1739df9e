#include "Tarnu/Store/RemoteChanges.h"

#include <cmath>

#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Catalog/CatalogJSON.h"
#include "TarnuCore/Catalog/CatalogTime.h"
#include "TarnuCore/Platform/ISO8601.h"

namespace tarnu {

using nlohmann::json;

namespace {

// The members of the catalogue's JSON form that hold a time stamp.
void eachTime(json& item, const std::function<void(json&)>& visit) {
    if (!item.is_object()) return;
    if (auto found = item.find("modified"); found != item.end()) visit(*found);
    for (const char* list : {"history", "rechunked"}) {
        auto found = item.find(list);
        if (found == item.end() || !found->is_array()) continue;
        for (auto& record : *found) {
            if (!record.is_object()) continue;
            for (const char* key : {"saved", "replaced"})
                if (auto time = record.find(key); time != record.end()) visit(*time);
        }
    }
}

void eachItem(json& document, const std::function<void(json&)>& visit) {
    for (auto& change : document) {
        if (!change.is_object()) continue;
        for (const char* key : {"item", "expected"})
            if (auto found = change.find(key); found != change.end()) eachTime(*found, visit);
    }
}

}  // namespace

std::string encodeRemoteChanges(const std::vector<CatalogChange>& changes) {
    json document = changes;
    eachItem(document, [](json& time) {
        auto sinceEpoch = CatalogClock::toSys(catalogTime(time.get<double>()));
        time = wholeSecondISO8601(sinceEpoch);
    });
    return makeJSONEncoder().encode(document);
}

std::vector<CatalogChange> decodeRemoteChanges(ByteView data) {
    auto document = json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
    if (!document.is_array()) throw StoreError(StoreError::Case::dataCorrupted, "remote changes are not a list");
    eachItem(document, [](json& time) {
        if (!time.is_string()) throw StoreError(StoreError::Case::dataCorrupted, "a time is not ISO 8601 text");
        auto date = parseWholeSecondISO8601(time.get<std::string>(), ISO8601Zones::anyOffset);
        if (!date) throw StoreError(StoreError::Case::dataCorrupted, "a time is not ISO 8601 text");
        time = secondsSince2001(CatalogClock::fromSys(*date));
    });
    try {
        return document.get<std::vector<CatalogChange>>();
    } catch (const std::exception& error) {
        throw StoreError(StoreError::Case::dataCorrupted, error.what());
    }
}

bool writeRemoteChanges(const DriveScope& scope, const std::vector<CatalogChange>& changes) {
    auto location = scope.remoteChangesURL();
    if (!location) return false;
    return StoreFiles::writeWhole(*location, encodeRemoteChanges(changes));
}

}  // namespace tarnu
