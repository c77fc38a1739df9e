/*
 * Shows where a team stands in moving to a signed history, as a column of cards. setState stores a
 * state and rebuild() asks elements() which cards it calls for, then make() builds them in that
 * order and records their buttons in members. Presses open a sheet through the caller's
 * TrustSheetSlot, call the team model, or set a local flag and rebuild. make() relies on
 * elements() having checked the state, so a card must not be built outside that path.
 */
#include "Tarnu/Trust/Screens/UpgradeSection.h"

#include <QBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Teams/Clipboard.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/Screens/TrustKit.h"
#include "Tarnu/Trust/Screens/TrustSheetHost.h"
#include "Tarnu/Trust/Screens/TrustViews.h"

namespace tarnu {

namespace {

// What cardRow hands back so a caller can go on filling the card: buttons go at the end of row,
// and an extra line under the detail goes into texts, as the missing key card does.
struct CardParts {
    QWidget* card;
    QHBoxLayout* row;
    QVBoxLayout* texts;
};

// The cards' shared row: symbol, title and detail, a flexible space of at
// least 8 points, then the caller's buttons.
CardParts cardRow(QWidget* card, std::optional<std::pair<QString, AdaptiveColor>> symbol, const QString& title,
                  const QString& detail, bool fullDetail) {
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    if (symbol) {
        auto* mark = new Symbol(symbol->first, 14, false, symbol->second);
        mark->setFixedWidth(18);
        mark->setContentsMargins(0, 1, 0, 0);
        row->addWidget(mark, 0, Qt::AlignTop);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new StyledText(plainRuns(title), 13.5, QFont::Medium, Palette::ink, true));
    texts->addWidget(new StyledText(plainRuns(detail), 12, QFont::Normal, Palette::inkSecondary, fullDetail));
    // The stretch gives spare width to the texts, which pushes buttons added later to the right
    // edge.
    row->addLayout(texts, 1);
    row->addSpacing(8);
    return {card, row, texts};
}

}  // namespace

// The slot is kept by reference and belongs to the caller, so it must outlive this section's
// buttons. The section draws its initial state_ at once and follows later states through setState.
UpgradeSection::UpgradeSection(TeamScreensHost& host, TeamWorkspace ws, TrustSheetSlot& sheet, QWidget* parent)
    : QWidget(parent), host_(host), ws_(std::move(ws)), sheet_(sheet) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

// Leaves stayed_ and copied_ alone, so an offer the user turned down stays hidden when a new state
// comes in.
void UpgradeSection::setState(const TeamTrustState& state) {
    state_ = state;
    rebuild();
}

// The order of the result is the order on screen. A signed state whose migration is migrated,
// checked and unconfirmed, with one difference and none of redone, missingKey or
// ownerShouldConfirm, gives a manager waiting, differences, redo. An unsigned state gives
// notSigned alone, and a signed one without a migration gives nothing.
std::vector<UpgradeSection::Element> UpgradeSection::elements(const TeamTrustState& state, bool canManage,
                                                              bool stayed) {
    if (!state.signed_) return {Element::notSigned};
    if (!state.migration) return {};
    const auto& m = *state.migration;
    std::vector<Element> out;
    if (m.redone && !stayed) out.push_back(Element::redone);
    if (m.missingKey) out.push_back(Element::missingKey);
    // Either the confirm card or the waiting notice, never both. A migration not yet checked shows
    // no waiting notice.
    if (m.ownerShouldConfirm)
        out.push_back(Element::ownerConfirm);
    else if (m.migrated && !m.confirmed && m.checked)
        out.push_back(Element::waiting);
    if (!m.differences.empty()) out.push_back(Element::differences);
    if (canManage && m.migrated) out.push_back(Element::redo);
    return out;
}

// Version 3 with hash ab12 gives "3=ab12", the text both shown on the card and copied.
QString UpgradeSection::keyLine(const TeamTrustState::MissingKey& key) {
    return QString::number(key.version) + "=" + qText(key.hash);
}

// Two entries A and B give "A. B.". An empty list would give a lone full stop, which elements()
// prevents by leaving the notice out when there are no differences.
QString UpgradeSection::differencesDetail(const std::vector<std::string>& differences) {
    QStringList parts;
    for (const auto& each : differences) parts << qText(each);
    return parts.join(". ") + ".";
}

// The pointer is good only until the next rebuild(), which discards the widgets; null means the
// element isn't on show.
QWidget* UpgradeSection::element(Element which) const {
    for (const auto& [element, widget] : widgets_)
        if (element == which) return widget;
    return nullptr;
}

void UpgradeSection::rebuild() {
    // The stay and copy buttons call rebuild() from their own click, while they are children of
    // this body. Deleting it later lets the click finish, and hiding it stops the old cards from
    // showing in the meantime.
    if (body_) {
        body_->hide();
        body_->deleteLater();
    }
    // These point into the old body, so they are reset before make() fills in the ones that exist
    // now; a button whose card isn't shown stays null.
    upgrade_ = switch_ = stay_ = copy_ = confirm_ = redo_ = nullptr;
    widgets_.clear();
    shown_ = elements(state_, canManage(ws_.role), stayed_);
    body_ = new QWidget;
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    for (Element each : shown_) {
        QWidget* made = make(each);
        widgets_.emplace_back(each, made);
        column->addWidget(made);
    }
    layout()->addWidget(body_);
}

QWidget* UpgradeSection::make(Element which) {
    const QString name = qText(ws_.name);
    const bool manages = canManage(ws_.role);
    switch (which) {
        case Element::notSigned: {
            auto* inner = new QWidget;
            auto parts = cardRow(inner, std::make_pair(QStringLiteral("signature"), Palette::inkSecondary),
                                 name + "'s member list isn't signed yet",
                                 manages ? "Upgrading gives " + name +
                                               " a signed history: every change to who's in it is signed by whoever "
                                               "made it, and every computer checks it. Tarnu's service can't add "
                                               "anyone then."
                                         : "An admin of " + name + " can upgrade it. It works as before until then.",
                                 true);
            if (manages) {
                upgrade_ =
                    named(new PillButton(QString::fromUtf8("Upgrade\u2026"), PillButton::Options{std::nullopt, true}),
                          QString::fromUtf8("Upgrade\u2026"));
                connect(upgrade_, &QAbstractButton::clicked, this,
                        [this] { sheet_.present(TrustSheet::of(TrustSheet::Kind::upgrade)); });
                parts.row->addWidget(upgrade_, 0, Qt::AlignTop);
            }
            return groupSurface(inner, 16);
        }
        case Element::redone: {
            auto* card = new TintedCard(Palette::accentSoft, 14);
            auto parts = cardRow(card, std::nullopt, qText(TeamError::upgradeRedone(ws_.name).what()),
                                 QStringLiteral("Your computer checks the new history against the team's list first. "
                                                "Until you switch, nothing changes here."),
                                 false);
            switch_ = named(new TileButton(QStringLiteral("Switch"), true), QStringLiteral("Switch"));
            // The press only calls the model; the card stays until a later rebuild leaves it out.
            connect(switch_, &QAbstractButton::clicked, this, [this] { host_.teamModel().switchToRedoneUpgrade(ws_); });
            parts.row->addWidget(switch_, 0, Qt::AlignTop);
            const QString no = QString::fromUtf8(SwitchOffer::defaultAnswer);
            stay_ = named(new PillButton(no, PillButton::Options{std::nullopt, true}), no);
            // Turns the offer down in this section only: the flag lives in this object and the
            // model isn't told. The rebuild then drops the card, as elements() skips redone once
            // stayed is true.
            connect(stay_, &QAbstractButton::clicked, this, [this] {
                stayed_ = true;
                rebuild();
            });
            parts.row->addWidget(stay_, 0, Qt::AlignTop);
            return card;
        }
        case Element::missingKey: {
            // elements() lists this card only when migration and missingKey are both set, which
            // makes the two dereferences valid.
            const QString line = keyLine(*state_.migration->missingKey);
            auto* card = new TintedCard(Palette::warnSoft, 14);
            auto parts = cardRow(card, std::make_pair(QStringLiteral("key"), Palette::warn),
                                 QStringLiteral("Your computer has a key version the upgrade didn't include"),
                                 "Send this to an admin of " + name +
                                     " so they can redo it. Until then nothing is trusted from the upgrade here.",
                                 true);
            parts.texts->addWidget(
                new SelectableText(line, designFont(11, QFont::Normal, FontDesign::monospaced), Palette::inkTertiary));
            const QString title = copied_ ? QStringLiteral("Copied") : QStringLiteral("Copy");
            copy_ = named(new TileButton(title, true), title);
            // line is captured by value, as the local is gone by the time of the press.
            connect(copy_, &QAbstractButton::clicked, this, [this, line] {
                // A key version's hash is no secret: it is made to be sent.
                host_.clipboard().setText(line.toStdString(), false);
                copied_ = true;
                rebuild();
            });
            parts.row->addWidget(copy_, 0, Qt::AlignTop);
            return card;
        }
        case Element::ownerConfirm: {
            auto* card = new TintedCard(Palette::accentSoft, 14);
            auto parts = cardRow(card, std::make_pair(QStringLiteral("checkmark.seal"), Palette::accent),
                                 "Confirm " + name + "'s upgrade",
                                 "An admin upgraded " + name +
                                     " to signed history. Check who's in it and their roles: until you confirm, "
                                     "admins it made don't count for confirming new keys.",
                                 true);
            confirm_ =
                named(new PillButton(QString::fromUtf8("Confirm\u2026"), PillButton::Options{std::nullopt, true}),
                      QString::fromUtf8("Confirm\u2026"));
            connect(confirm_, &QAbstractButton::clicked, this,
                    [this] { sheet_.present(TrustSheet::of(TrustSheet::Kind::confirmUpgrade)); });
            parts.row->addWidget(confirm_, 0, Qt::AlignTop);
            return card;
        }
        case Element::waiting: {
            const auto& m = *state_.migration;
            std::optional<QString> detail;
            // With no provisional people the notice has a title only. "They" in the detail is the
            // owner, and the names are the people who don't count until the owner confirms.
            if (!m.provisional.empty()) {
                QStringList people;
                for (const auto& each : m.provisional) people << qText(each);
                detail = "Until they do, " + people.join(", ") + " don't count for confirming new keys.";
            }
            return new NoticeRow(QStringLiteral("hourglass"),
                                 "Waiting for " + qText(m.ownerEmail) + " to confirm " + name + "'s upgrade", detail);
        }
        case Element::differences:
            return new NoticeRow(QStringLiteral("exclamationmark.triangle"),
                                 name + "'s upgrade needs an admin's attention",
                                 differencesDetail(state_.migration->differences));
        case Element::redo: {
            auto* box = new QWidget;
            auto* row = new QHBoxLayout(box);
            row->setContentsMargins(0, 0, 0, 0);
            // No card here: the stretch takes the free width and leaves the button at the right
            // edge.
            row->addStretch(1);
            redo_ = named(new QuietButton(QString::fromUtf8("Redo the upgrade\u2026")),
                          QString::fromUtf8("Redo the upgrade\u2026"));
            connect(redo_, &QAbstractButton::clicked, this,
                    [this] { sheet_.present(TrustSheet::of(TrustSheet::Kind::redoUpgrade)); });
            row->addWidget(redo_);
            return box;
        }
    }
    // Keeps rebuild() from adding a null widget if which holds no listed value.
    return new QWidget;
}

}  // namespace tarnu
