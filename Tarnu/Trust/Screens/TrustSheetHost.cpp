/*
 * Turns a TrustSheet value into a widget and shows it in a dialog. TrustSheetSlot::present
 * compares ids, closes what is open, then builds a QDialog holding a TrustSheetHost, whose
 * constructor asks makeSheet for the view that fits the kind. The slot holds presenter, dialog and
 * host through QPointer, which turns null when the object is destroyed, so a dialog the user
 * closed leaves no dangling pointer.
 */
#include "Tarnu/Trust/Screens/TrustSheetHost.h"

#include <QVBoxLayout>

#include "Tarnu/Trust/Screens/CheckCodesSheet.h"
#include "Tarnu/Trust/Screens/HistorySheet.h"
#include "Tarnu/Trust/Screens/RecordsViews.h"
#include "Tarnu/Trust/Screens/RedoUpgradeSheet.h"
#include "Tarnu/Trust/Screens/SplitSheets.h"
#include "Tarnu/Trust/Screens/UpgradeSheets.h"

namespace tarnu {

namespace {

QWidget* makeSheet(TeamScreensHost& host, const TeamWorkspace& ws, const TrustSheet& sheet,
                   std::function<void()> onDone) {
    using Kind = TrustSheet::Kind;
    switch (sheet.kind) {
        case Kind::check:
            return new CheckCodesSheet(host, ws, sheet.mode, std::move(onDone));
        case Kind::resolve:
            return new ResolveSheet(host, ws, sheet.option, std::move(onDone));
        case Kind::history:
            return new HistorySheet(host, ws, std::move(onDone));
        case Kind::upgrade:
            return new UpgradeSheet(host, ws, std::move(onDone));
        case Kind::confirmUpgrade:
            return new ConfirmUpgradeSheet(host, ws, std::move(onDone));
        case Kind::redoUpgrade:
            return new RedoUpgradeSheet(host, ws, std::move(onDone));
        case Kind::switchHistory:
            return new SwitchHistorySheet(host, ws, std::move(onDone));
        case Kind::startOver:
            return new StartOverSheet(host, std::move(onDone));
        case Kind::trustService:
            return new TrustServiceSheet(host, ws, std::move(onDone));
    }
    // Reached only by a kind value outside the enum; the blank widget keeps view_ from being null.
    return new QWidget;
}

}  // namespace

TrustSheetHost::TrustSheetHost(TeamScreensHost& host, TeamWorkspace ws, TrustSheet sheet, std::function<void()> onDone,
                               QWidget* parent)
    : QWidget(parent), sheet_(std::move(sheet)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Reads the member sheet_, because the sheet parameter has already been moved from.
    view_ = makeSheet(host, ws, sheet_, std::move(onDone));
    layout->addWidget(view_);
}

TrustSheetSlot::TrustSheetSlot(TeamScreensHost& host, TeamWorkspace ws, QWidget* presenter)
    : QObject(presenter), host_(host), ws_(std::move(ws)), presenter_(presenter) {}

TrustSheetSlot::~TrustSheetSlot() {
    // The dialog's parent is the presenter's window, which can outlive this slot, so it has to be
    // closed here.
    if (dialog_) dialog_->close();
}

std::optional<TrustSheet> TrustSheetSlot::current() const {
    if (dialog_ && view_) return view_->value();
    return std::nullopt;
}

void TrustSheetSlot::close() {
    if (dialog_) dialog_->close();
    // With WA_DeleteOnClose the dialog is deleted later, from the event loop, so the pointers are
    // cleared by hand; current() then answers nothing at once.
    dialog_ = nullptr;
    view_ = nullptr;
}

void TrustSheetSlot::present(const TrustSheet& sheet) {
    // The same id keeps the open sheet and what was typed into it.
    if (auto open = current(); open && open->id() == sheet.id()) return;
    close();
    auto* dialog = new QDialog(presenter_ ? presenter_->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    QPointer<QDialog> guard(dialog);
    // A sheet's completion may come after it closed, or after another sheet
    // took the slot: then it closes only its own dialog, which is gone.
    auto* view = new TrustSheetHost(host_, ws_, sheet, [guard] {
        if (guard) guard->close();
    });
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    dialog_ = dialog;
    view_ = view;
    dialog->show();
}

}  // namespace tarnu
