/*
 * Keeps the demo account and settings pane in memory and signals only real changes: setting a
 * value equal to the held one returns early, so observers do not run.
 */
#include "Tarnu/Render/RenderRoot.h"

namespace tarnu {

RenderRoot::RenderRoot() = default;

void RenderRoot::setAccount(std::optional<Account> account) {
    if (account == account_) return;
    account_ = std::move(account);
    emit accountChanged();
}

void RenderRoot::setSettingsPane(SettingsPane pane) {
    if (pane == pane_) return;
    pane_ = pane;
    emit settingsPaneChanged();
}

void RenderRoot::observeAccount(QObject* context, std::function<void()> changed) {
    QObject::connect(this, &SettingsHost::accountChanged, context, std::move(changed));
}

}  // namespace tarnu
