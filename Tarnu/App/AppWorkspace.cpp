/*
 * Supplies the Workspace pane with what it shows, taken from the root model, the key store and the
 * service. Plain facts are read from the model at each call. The key and the account details are
 * handed out as functions that do not refer to this object, so they can be run later or elsewhere.
 */
#include "Tarnu/App/AppWorkspace.h"

#include "Tarnu/App/AppEngines.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/App/AppRecentlyDeleted.h"
#include "Tarnu/DrivesPane/VersionsStorageCard.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/TarnuService.h"

namespace tarnu {

AppWorkspace::AppWorkspace(AppModel& model, std::optional<std::filesystem::path> container)
    : model_(model), container_(std::move(container)) {
    connect(&model_, &AppModel::accountChanged, this, &WorkspaceSource::accountChanged);
    connect(&model_, &AppModel::vaultStateChanged, this, &WorkspaceSource::vaultStateChanged);
}

std::optional<WorkspaceSource::Account> AppWorkspace::account() const { return model_.account(); }
bool AppWorkspace::vaultUnlocked() const { return model_.vaultState() == VaultState::unlocked; }
// Never below 1: an empty list gives 1, three drives give 3.
int AppWorkspace::driveCount() const { return std::max<int>(1, static_cast<int>(model_.drives().drives().size())); }

// The store is read at each call, so a key removed by a lock is not served from an old copy.
std::function<std::optional<Bytes>()> AppWorkspace::vaultKeyReader() const {
    return [container = container_]() -> std::optional<Bytes> {
        return SharedKeychain(container).read(personalKeyAccount).data;
    };
}

// No service and a failed request give the same empty answer.
std::function<std::optional<TarnuAPI::Me>()> AppWorkspace::meReader() const {
    return []() -> std::optional<TarnuAPI::Me> {
        try {
            if (auto api = TarnuService::shared()) return api->me();
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
}

QWidget* AppWorkspace::makeVersionsCard() {
    // With another kind of uploader the card starts at 0 bytes and gets no updates.
    auto* engine = dynamic_cast<UploadEngine*>(&model_.uploader());
    auto* card = new VersionsStorageCard(engine ? engine->keptBytes() : 0,
                                         [this] { return std::make_shared<AppRecentlyDeleted>(model_); });
    if (engine) {
        // The card is the context, so the connection ends with the card or the engine, whichever
        // goes first.
        connect(engine, &UploadEngine::keptBytesChanged, card,
                [card, engine] { card->setKeptBytes(engine->keptBytes()); });
        connect(engine, &UploadEngine::listRevisionChanged, card, &VersionsStorageCard::listChanged);
    }
    return card;
}

}  // namespace tarnu
