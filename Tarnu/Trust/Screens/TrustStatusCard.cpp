/*
 * Draws a team's trust status as a card and keeps it in step with TeamsModel. The model signals it
 * listens to lead to rebuild(), which throws the old body away and makes a new one from a fresh
 * status; buttonTitle and secondLine decide the wording, and press() acts on the stored status.
 * SelectedTeamStatusCard wraps a compact card and replaces it when the selected team changes.
 */
#include "Tarnu/Trust/Screens/TrustStatusCard.h"

#include <QBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/Screens/TrustKit.h"
#include "Tarnu/Trust/Screens/TrustSheetHost.h"

namespace tarnu {

using Tone = TeamTrust::Status::Tone;
using ActionKind = TeamTrust::Status::Action::Kind;

// ws_ has to be declared before sheet_, as the slot is given a copy of the member after the
// parameter was moved into it. The slot is a child of the card and goes with it.
TrustStatusCard::TrustStatusCard(TeamScreensHost& host, TeamWorkspace ws, bool compact, QWidget* parent)
    : QWidget(parent), host_(host), ws_(std::move(ws)), compact_(compact), sheet_(new TrustSheetSlot(host, ws_, this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    TeamsModel& model = host_.teamModel();
    for (auto signal : {&TeamsModel::trustChanged, &TeamsModel::recordsChanged, &TeamsModel::workspacesChanged,
                        &TeamsModel::heldUploadsChanged})
        connect(&model, signal, this, [this] { rebuild(); });
    rebuild();
}

// The team mode reads the same in both forms. Any other check mode is shortened in the compact
// form, while the full form names the owner or an admin.
std::optional<QString> TrustStatusCard::buttonTitle(const TeamTrust::Status::Action& action, bool compact) {
    switch (action.kind) {
        case ActionKind::check:
            if (action.mode.kind == TeamTrust::CheckMode::Kind::team) return QString::fromUtf8("Read the codes\u2026");
            return compact ? QString::fromUtf8("Check\u2026")
                           : QString::fromUtf8("Check with the owner or an admin\u2026");
        case ActionKind::histories:
            // The full card's section carries the choices itself.
            if (compact) return QString::fromUtf8("Show both\u2026");
            return std::nullopt;
        case ActionKind::none:
            return std::nullopt;
    }
    return std::nullopt;
}

// The full form shows the status detail and ignores waiting. The compact form shows the detail
// only for trouble; otherwise it tells of waiting files. With another tone, a detail and waiting =
// 3, the compact card shows waitingText(3) and drops the detail.
std::optional<QString> TrustStatusCard::secondLine(const TeamTrust::Status& status, bool compact,
                                                   std::int64_t waiting) {
    auto held = [&]() -> std::optional<QString> {
        if (auto text = TeamTrust::waitingText(waiting)) return qText(*text);
        return std::nullopt;
    };
    if (!compact) return status.detail ? std::optional<QString>(qText(*status.detail)) : std::nullopt;
    if (status.tone == Tone::trouble && status.detail) return qText(*status.detail);
    return held();
}

void TrustStatusCard::rebuild() {
    if (body_) {
        // The press that led here may come from the button inside this body, so deletion waits for
        // the event loop; hiding it at once keeps the old body from showing beside the new one.
        body_->hide();
        body_->deleteLater();
        body_ = nullptr;
    }
    // Cleared before the status is read, so a card without a status gives no button, title or
    // second line.
    button_ = nullptr;
    title_.clear();
    second_.reset();
    TeamsModel& model = host_.teamModel();
    status_ = model.trustStatus(ws_);
    if (!status_) {
        // No status, no card: a sheet of the card goes with it.
        sheet_->close();
        setVisible(false);
        return;
    }
    const bool trouble = status_->tone == Tone::trouble;
    body_ = new TintedCard(trouble ? Palette::warnSoft : Palette::accentSoft, 12);
    auto* row = new QHBoxLayout(body_);
    row->setContentsMargins(14, 12, 10, 12);
    row->setSpacing(12);
    auto* icon =
        new Symbol(trouble ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("clock.badge.checkmark"),
                   15, false, trouble ? Palette::warn : Palette::accent);
    icon->setFixedWidth(18);
    icon->setContentsMargins(0, 1, 0, 0);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    title_ = qText(status_->title);
    texts->addWidget(new StyledText(plainRuns(title_), 13.5, QFont::Medium, Palette::ink, true));
    second_ = secondLine(*status_, compact_, model.waitingFiles(ws_));
    if (second_) texts->addWidget(new StyledText(plainRuns(*second_), 12, QFont::Normal, Palette::inkSecondary, true));
    row->addLayout(texts, 1);
    row->addSpacing(8);
    if (auto title = buttonTitle(status_->action, compact_)) {
        button_ = named(new TileButton(*title, true), *title);
        button_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(button_, &QAbstractButton::clicked, this, [this] { press(); });
        row->addWidget(button_, 0, Qt::AlignTop);
    }
    layout()->addWidget(body_);
    // Undoes the hiding done while there was no status. A card without a parent is skipped,
    // because showing it would open it as a window of its own.
    if (parentWidget()) setVisible(true);
    update();
}

void TrustStatusCard::press() {
    if (!status_) return;
    const auto& action = status_->action;
    if (action.kind == ActionKind::check) {
        sheet_->present(TrustSheet::check(action.mode));
    } else if (action.kind == ActionKind::histories) {
        // Copies: the model's signal may draw this card again.
        const std::string id = ws_.id;
        TeamScreensHost& host = host_;
        // action refers into status_, which a redraw assigns anew, so it isn't read past this
        // call.
        host.teamModel().setSelectedWorkspace(id);
        if (host.settingsPane() != SettingsPane::team) host.setSettingsPane(SettingsPane::team);
    }
}

SelectedTeamStatusCard::SelectedTeamStatusCard(TeamScreensHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    TeamsModel& model = host_.teamModel();
    for (auto signal : {&TeamsModel::selectedWorkspaceChanged, &TeamsModel::workspacesChanged})
        connect(&model, signal, this, [this] { follow(); });
    follow();
}

void SelectedTeamStatusCard::follow() {
    auto team = host_.teamModel().selectedTeam();
    // Keeps the card, and a sheet open in its slot, when a signal brings no change to the team; a
    // new card would start with an empty slot.
    if (team == shown_) return;
    shown_ = team;
    if (card_) card_->deleteLater();
    card_ = nullptr;
    if (team) {
        card_ = new TrustStatusCard(host_, *team, true);
        layout()->addWidget(card_);
    }
}

}  // namespace tarnu
