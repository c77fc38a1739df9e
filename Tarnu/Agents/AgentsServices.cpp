// The application's services of the agents model.

#include <unistd.h>

#include <climits>
#include <mutex>

#include "Tarnu/Agents/AgentsModel.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadLog.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/ScopeBridge/ScopeBridgeRound.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/Service/TarnuService.h"

namespace tarnu {
namespace {

// One byte of the zeroed array is kept back from the call, so the text ends in a null even where a
// long name fills the rest. A failed call and an empty name both give nullopt.
std::optional<std::string> hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return std::nullopt;
    return std::string(name);
}

}  // namespace

AgentsModel::Services AgentsModel::Services::standard(std::shared_ptr<TarnuAPI> api) {
    if (!api) api = TarnuService::shared();
    // One brokered store for the model's workers, made when first needed.
    struct Shared {
        std::mutex lock;
        std::shared_ptr<ObjectStore> store;  // guarded by lock
    };
    // Held through a shared_ptr because a mutex can't be copied: copies of the workspace function
    // below keep using the same lock and store.
    auto shared = std::make_shared<Shared>();

    Services services;
    services.service = api;
    if (api && api->baseURL() != TarnuAPI::defaultBaseURL()) services.serviceAddress = api->baseURL();
    services.workspace = [api, shared]() -> std::optional<Workspace> {
        // Sign-in and key are looked up again on each call, so a sign-out or a new key counts from
        // the next call, while the store, once made, is kept.
        if (!api || !api->isSignedIn()) return std::nullopt;
        std::optional<Bytes> key = SharedKeychain(sharedContainerURL()).read(personalKeyAccount).data;
        std::shared_ptr<ObjectStore> store;
        {
            // The lock covers making the store and copying its pointer; openPersonal runs after it
            // is released, so workers don't wait for each other there.
            std::lock_guard guard(shared->lock);
            if (!shared->store) shared->store = std::make_shared<ServiceObjectStore>(api);
            store = shared->store;
        }
        return openPersonal(std::move(key), std::move(store));
    };
    services.device = [] {
        std::optional<std::string> id;
        if (auto container = sharedContainerURL()) id = SharedDefaults(*container).getString("syncDeviceId");
        return deviceFrom(std::move(id), hostName());
    };
    services.log = [](const std::string& line) { UploadLog::append(line, std::chrono::system_clock::now()); };
    services.now = [] { return std::chrono::system_clock::now(); };
    services.stateDirectory =
        ScopeBridge::defaultStateDirectory().value_or(std::filesystem::temp_directory_path() / "scopes");
    return services;
}

}  // namespace tarnu
