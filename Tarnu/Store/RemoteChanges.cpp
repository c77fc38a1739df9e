/*
 * Converts lists of catalogue changes to and from JSON text, and writes that text for a drive.
 * Both directions go through the catalogue's own JSON form; the shared visitors find the time
 * stamps in it and rewrite them in place, to text on the way out and back to seconds on the way
 * in. A new member that holds a time must be added to the visitors, or it stays a number in the
 * text.
 */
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

void eachItem(json& change, const std::function<void(json&)>& visit) {
    if (!change.is_object()) return;
    for (const char* key : {"item", "expected"})
        if (auto found = change.find(key); found != change.end()) eachTime(*found, visit);
}

}  // namespace

std::string encodeRemoteChanges(const std::vector<CatalogChange>& changes) {
    json document = changes;
    for (auto& change : document)
        eachItem(change, [](json& time) {
            // Held to the clock's range, so the text reads back as the time.
            auto sinceEpoch = CatalogClock::toSys(catalogTime(time.get<double>()));
            // The number counts seconds since 2001, so 86400 becomes the text for midnight UTC on
            // 2 January 2001.
            time = wholeSecondISO8601(sinceEpoch);
        });
    return makeJSONEncoder().encode(document);
}

std::vector<CatalogChange> decodeRemoteChanges(ByteView data, std::size_t* refused) {
    // Text that does not parse yields a discarded value, which is not an array either, so one
    // check refuses both.
    auto document = json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
    if (!document.is_array()) throw StoreError(StoreError::Case::dataCorrupted, "remote changes are not a list");
    std::vector<CatalogChange> changes;
    changes.reserve(document.size());
    std::size_t left = 0;
    for (auto& change : document) {
        try {
            eachItem(change, [](json& time) {
                auto date = time.is_string()
                                ? boundedISO8601(time.get_ref<const std::string&>(), ISO8601Zones::anyOffset)
                                : std::nullopt;
                if (!date) throw StoreError(StoreError::Case::dataCorrupted, "a time is not ISO 8601 text");
                // Must happen before get<CatalogChange>(), which expects seconds:
                // 2001-01-02T01:00:00+01:00 becomes 86400.
                time = secondsSince2001(CatalogClock::fromSys(*date));
            });
            changes.push_back(change.get<CatalogChange>());
        } catch (const std::exception&) {
            // One change that does not read is left out, never the list.
            ++left;
        }
    }
    // Set only when the list itself was read; if the whole text is refused, the caller's counter
    // keeps its value.
    if (refused) *refused = left;
    return changes;
}

bool writeRemoteChanges(const DriveScope& scope, const std::vector<CatalogChange>& changes) {
    auto location = scope.remoteChangesURL();
    if (!location) return false;
    // Encoding ends before the file is touched, so a text that is not UTF-8 throws StoreError to
    // the caller and leaves the old file in place.
    return StoreFiles::writeWhole(*location, encodeRemoteChanges(changes));
}

}  // namespace tarnu
