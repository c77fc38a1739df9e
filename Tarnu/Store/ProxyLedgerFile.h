#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Drive/ProxyClaims.h"
#include "TarnuCore/Drive/ProxyLedger.h"

namespace tarnu {

// "proxies.json" in the Drive folder: the proxy ledger of every drive, one
// writer (the application's proxy maker).
//
// {"drives": [DRIVE-ID, [FILE-ID, record, ...], ...]}; a record holds
// "contentId", "outcome", "attempts", "at" and, for made records,
// "proxyPath". Reading throws StoreError for any missing required member,
// unknown outcome or value of the wrong form: the whole file is unreadable.
void to_json(nlohmann::json& out, const ProxyLedger::Record& record);
void from_json(const nlohmann::json& in, ProxyLedger::Record& record);
void to_json(nlohmann::json& out, const ProxyLedger& ledger);
void from_json(const nlohmann::json& in, ProxyLedger& ledger);

// <container>/Drive/proxies.json; absent without a container.
std::optional<std::filesystem::path> proxyLedgerURL();
// The saved ledger; an empty one when the file is missing or unreadable.
ProxyLedger loadProxyLedger();
// Replaces the file whole with the shared encoder; false when it could not
// be written (the next change writes again).
bool saveProxyLedger(const ProxyLedger& ledger);

// A claim marker's bytes: compact JSON with "mac", "at" and "state".
// Throws StoreError (invalidValue) when the identifier is not UTF-8.
std::string encodeProxyMarker(const ProxyMarker& marker);
// Nothing for bytes that are not a whole marker: such a file is no
// computer's claim.
std::optional<ProxyMarker> decodeProxyMarker(std::string_view data);

}  // namespace tarnu
