#pragma once

// "--share-selftest" and "--share-revoke": real links made and turned off
// against the service without a window, through the same code the share
// sheet uses, reported to app-probe.log.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Share/ShareBuilder.h"
#include "Tarnu/Store/Collections.h"
#include "Tarnu/Store/DriveLabels.h"
#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

struct ShareSelfTestContext {
    std::shared_ptr<TarnuAPI> api;
    // The vault master key's item; nothing when there is none.
    std::function<std::optional<Bytes>()> masterKey;
    // A drive's catalogue; empty when missing or unreadable.
    std::function<DriveCatalog(const DriveScope&)> catalog;
    // The drives with a folder in the container, the personal one first.
    std::function<std::vector<DriveScope>()> drives;
    std::function<std::map<std::string, DriveLabels::Entry>()> labels;
    std::function<std::vector<Collections::Item>()> collections;
    ShareBuilder::TypeOf typeOf;
    std::function<StoreDate()> now;

    // The application's: the shared key store, the container's catalogues,
    // labels and collections, the shared MIME database.
    static ShareSelfTestContext standard(std::shared_ptr<TarnuAPI> api);
};

// The link as the report shows it: its fragment, the key to the files,
// replaced by "…".
std::string withoutFragment(const std::string& link);

// Makes the folder, collection and limit-1 links and checks that the service
// lists them with owner boxes that open. Blocking; any thread.
std::vector<std::string> shareSelfTestReport(const ShareSelfTestContext& context);
// Turns off each link, one request after another. Blocking; any thread.
std::vector<std::string> shareRevokeReport(TarnuAPI& api, const std::vector<std::string>& ids);

// Runs the report of "--share-selftest" (no ids) or "--share-revoke" (the
// ids) on a worker, writes it to app-probe.log in the container and then
// ends the application with status 0.
void startShareSelfTest(std::shared_ptr<TarnuAPI> api, std::optional<std::filesystem::path> container,
                        std::optional<std::vector<std::string>> revokeIds);

}  // namespace tarnu
