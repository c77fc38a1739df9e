/*
 * Keeps one links model set to the signed-in account's id and lends it to each pane the settings
 * window makes.
 */
#include "Tarnu/App/AppSharedLinks.h"

#include "Tarnu/App/AppModel.h"
#include "Tarnu/Settings/Window/SettingsWindow.h"
#include "Tarnu/Share/SharedLinksPane.h"

namespace tarnu {

AppSharedLinks::AppSharedLinks(AppModel& model, SharedLinksModel::Services services, QObject* parent)
    : QObject(parent), model_(model), links_(std::move(services)) {
    // The signal tells only of later changes, so the account already present is read here.
    followAccount();
    QObject::connect(&model_, &AppModel::accountChanged, this, [this] { followAccount(); });
}

void AppSharedLinks::followAccount() {
    const auto& account = model_.account();
    links_.setAccount(account ? std::optional(account->id) : std::nullopt);
}

void AppSharedLinks::place(SettingsPanes& panes) {
    panes.add(SettingsPane::sharedLinks, [this] { return new SharedLinksPane(links_); });
}

}  // namespace tarnu
