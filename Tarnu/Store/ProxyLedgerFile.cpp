/*
 * Stores the proxy ledger as one JSON file in the shared drive folder, and turns single proxy
 * markers into JSON text and back. The ledger is a map of drives, each a map of records, and the
 * converters call each other from the outside in. Bad ledger data throws StoreError, while a bad
 * marker simply gives no value.
 */
#include "Tarnu/Store/ProxyLedgerFile.h"

#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Platform/ISO8601.h"

namespace tarnu {

using nlohmann::json;
namespace F = StoreFields;

namespace {

[[noreturn]] void corrupt(const std::string& detail) { throw StoreError(StoreError::Case::dataCorrupted, detail); }

}  // namespace

void to_json(json& out, const ProxyLedger::Record& record) {
    out = json::object();
    out["contentId"] = record.contentId.uppercased();
    out["outcome"] = std::string(rawValue(record.outcome));
    if (record.proxyPath) out["proxyPath"] = *record.proxyPath;
    out["attempts"] = record.attempts;
    out["at"] = wholeSecondISO8601(record.at);
}

// Fields are set one by one, so a throw leaves the record half filled. Ledger decoding reads into
// a local record, which is then dropped.
void from_json(const json& in, ProxyLedger::Record& record) {
    F::object(in, "record");
    record.contentId = F::uuid(F::required(in, "contentId"), "contentId");
    auto outcome = parseProxyOutcome(F::text(F::required(in, "outcome"), "outcome"));
    if (!outcome) corrupt("outcome is not a known outcome");
    record.outcome = *outcome;
    record.proxyPath = F::optionalValue(in, "proxyPath", F::text);
    record.attempts = F::integer(F::required(in, "attempts"), "attempts");
    record.at = F::date(F::required(in, "at"), "at");
}

void to_json(json& out, const ProxyLedger& ledger) {
    out = json::object();
    out["drives"] = encodeUUIDMap(ledger.drives, [](const std::map<UUID, ProxyLedger::Record>& files) {
        return encodeUUIDMap(files, [](const ProxyLedger::Record& record) { return json(record); });
    });
}

void from_json(const json& in, ProxyLedger& ledger) {
    F::object(in, "proxy ledger");
    ledger.drives =
        decodeUUIDMap<std::map<UUID, ProxyLedger::Record>>(F::required(in, "drives"), "drives", [](const json& files) {
            return decodeUUIDMap<ProxyLedger::Record>(files, "files", [](const json& record) {
                // get_to: clang refuses get<T>() for a nested struct with member initialisers.
                ProxyLedger::Record out;
                record.get_to(out);
                return out;
            });
        });
}

std::optional<std::filesystem::path> proxyLedgerURL() {
    auto drive = sharedDriveFolder();
    if (!drive) return std::nullopt;
    return *drive / "proxies.json";
}

ProxyLedger loadProxyLedger() { return StoreFiles::loadWholeJSON<ProxyLedger>(proxyLedgerURL()); }

bool saveProxyLedger(const ProxyLedger& ledger) { return StoreFiles::saveWholeJSON(proxyLedgerURL(), ledger); }

std::string encodeProxyMarker(const ProxyMarker& marker) {
    // ordered_json keeps the keys as written here (mac, at, state); plain json would sort them to
    // at, mac, state.
    nlohmann::ordered_json value = {
        {"mac", marker.mac}, {"at", wholeSecondISO8601(marker.at)}, {"state", std::string(rawValue(marker.state))}};
    return makePlainJSONEncoder().encode(value);
}

std::optional<ProxyMarker> decodeProxyMarker(std::string_view data) {
    // With exceptions off, malformed text comes back as a discarded value, so only the field
    // checks below can throw StoreError.
    auto value = json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    try {
        auto state = parseProxyMarkerState(F::text(F::required(value, "state"), "state"));
        if (!state) return std::nullopt;
        return ProxyMarker{.mac = F::text(F::required(value, "mac"), "mac"),
                           .at = F::date(F::required(value, "at"), "at"),
                           .state = *state};
    } catch (const StoreError&) {
        return std::nullopt;
    }
}

}  // namespace tarnu
