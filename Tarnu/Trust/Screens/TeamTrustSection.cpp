/*
 * Draws the top or the codes part of one team's trust views and draws it again whenever the team
 * model reports a change in trust, records or members. Redraws go through `rebuild`, which treats
 * the parts differently: the top part keeps its card and sections and updates them in place, while
 * the codes part is discarded and made again from the current state. The section hides itself when
 * its part has nothing to show. Sheets opened from either part share the one slot in `sheet_`.
 */
#include "Tarnu/Trust/Screens/TeamTrustSection.h"

#include <QBoxLayout>
#include <QPointer>
#include <QSignalBlocker>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/Screens/ForkSection.h"
#include "Tarnu/Trust/Screens/RecordsFile.h"
#include "Tarnu/Trust/Screens/RecordsViews.h"
#include "Tarnu/Trust/Screens/TrustKit.h"
#include "Tarnu/Trust/Screens/TrustSheetHost.h"
#include "Tarnu/Trust/Screens/TrustStatusCard.h"
#include "Tarnu/Trust/Screens/TrustViews.h"
#include "Tarnu/Trust/Screens/UpgradeSection.h"

namespace tarnu {
namespace {

// `notSetUp` counts as in order, so a person without records set up still gets the usual views.
// Other states bring the records card in the top part and empty the codes part.
bool recordsInOrder(RecordsState records) { return records == RecordsState::ok || records == RecordsState::notSetUp; }

// Takes the pointer by reference so the caller's member is null afterwards. The widget is hidden
// at once because `deleteLater` removes it only when control returns to the event loop.
void dispose(QWidget*& widget) {
    if (!widget) return;
    widget->hide();
    widget->deleteLater();
    widget = nullptr;
}

}  // namespace

// `ws` is moved into `ws_` before the slot is made, so the slot is given `ws_`. This relies on
// `ws_` being declared before `sheet_`.
TeamTrustSection::TeamTrustSection(TeamScreensHost& host, TeamWorkspace ws, Part part, QWidget* parent)
    : QWidget(parent), host_(host), ws_(std::move(ws)), part_(part), sheet_(new TrustSheetSlot(host, ws_, this)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(12);
    TeamsModel& model = host_.teamModel();
    for (auto signal : {&TeamsModel::trustChanged, &TeamsModel::recordsChanged, &TeamsModel::membersChanged})
        connect(&model, signal, this, [this] { rebuild(); });
    rebuild();
}

QString TeamTrustSection::historyDetail(std::int64_t seq) {
    return "At change " + QString::number(seq) + ". Changes when people join or leave.";
}

QString TeamTrustSection::trustsServiceTitle(const std::string& team) {
    return "I trust Tarnu's service for " + qText(team);
}

QString TeamTrustSection::trustsServiceDetail(bool on) {
    return on ? QStringLiteral("On. The team sees this, and your computer can't add people or change keys.")
              : QStringLiteral("Off. Your computer checks everyone who's added.");
}

TrustStatusCard* TeamTrustSection::statusCard() const { return status_; }
// The fork section outlives the split it showed, so a hidden one is reported as none.
ForkSection* TeamTrustSection::forkSection() const { return fork_ && !fork_->isHidden() ? fork_.data() : nullptr; }
UpgradeSection* TeamTrustSection::upgradeSection() const { return upgrade_; }

TeamTrustState TeamTrustSection::state() const {
    const auto& trust = host_.teamModel().trust();
    // A team whose trust was not read yet is drawn as the default state.
    auto found = trust.find(ws_.id);
    return found != trust.end() ? found->second : TeamTrustState{};
}

void TeamTrustSection::rebuild() {
    TeamsModel& model = host_.teamModel();
    // These point into content about to be replaced. Clearing them first keeps the accessors at
    // none when `makeCodes` returns early or the part is the top one.
    check_ = history_ = detailsButton_ = save_ = nullptr;
    trustsService_ = nullptr;
    footnote_ = nullptr;
    // `content_` may still point at this card; both branches of the top part assign it again.
    dispose(records_);
    bool any = false;
    if (part_ == Part::top) {
        if (!recordsInOrder(model.records())) {
            // Only hidden, so the sections keep what they remember; `drawTop` shows it again once
            // the records are in order.
            if (top_) top_->hide();
            records_ = new RecordsCard(host_);
            layout_->addWidget(records_);
            content_ = records_;
            any = true;
        } else {
            drawTop();
            // `isHidden` tells whether `top_` itself was hidden. `isVisible` would also be false
            // while this section is hidden, and the section could then never come back.
            any = !top_->isHidden();
            content_ = any ? top_ : nullptr;
        }
    } else {
        // Deletion is deferred because a redraw can start from a click on a button inside this
        // content, which must survive until its signal has been handled.
        if (content_) {
            content_->hide();
            content_->deleteLater();
        }
        content_ = makeCodes();
        if (content_) layout_->addWidget(content_);
        any = content_ != nullptr;
    }
    // Without a parent, `show()` would open the section as a window of its own, so it is left to
    // whoever places it.
    if (!any)
        hide();
    else if (parentWidget())
        show();
}

// The first call builds the card and the sections; later calls only hand them the new state and
// set what is visible. Only the notice on older applications is made again each time.
void TeamTrustSection::drawTop() {
    if (!top_) {
        top_ = new QWidget;
        auto* column = new QVBoxLayout(top_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        statusBox_ = new QWidget;
        auto* box = new QVBoxLayout(statusBox_);
        box->setContentsMargins(0, 0, 0, 0);
        status_ = new TrustStatusCard(host_, ws_, false);
        box->addWidget(status_);
        column->addWidget(statusBox_);
        fork_ = new ForkSection(host_, ws_, *sheet_);
        column->addWidget(fork_);
        upgrade_ = new UpgradeSection(host_, ws_, *sheet_);
        column->addWidget(upgrade_);
        layout_->addWidget(top_);
    }
    TeamsModel& model = host_.teamModel();
    const TeamTrustState now = state();
    const bool card = model.trustStatus(ws_).has_value();
    statusBox_->setVisible(card);
    const bool split = ForkSection::shows(now.fork);
    fork_->setFork(now.fork);
    fork_->setVisible(split);
    upgrade_->setState(now);
    // Asked only after `setState`, so the answer fits the new state.
    const bool upgrade = !upgrade_->shown().empty();
    upgrade_->setVisible(upgrade);

    dispose(olderApps_);
    // Static, so that `members` has an empty list to refer to when the model holds no entry for
    // this team.
    static const std::vector<TeamMember> none;
    const auto& members = model.members().count(ws_.id) ? model.members().at(ws_.id) : none;
    if (auto notice = TeamTrust::olderApps(members, ws_.name, canManage(ws_.role), now.signed_)) {
        olderApps_ = new NoticeRow(QStringLiteral("arrow.down.circle"), qText(notice->title), qText(notice->detail));
        top_->layout()->addWidget(olderApps_);
    }
    // `rebuild` reads this back: with no card, split, upgrade or notice the whole section hides.
    top_->setVisible(card || split || upgrade || olderApps_);
}

QWidget* TeamTrustSection::makeCodes() {
    TeamsModel& model = host_.teamModel();
    if (!recordsInOrder(model.records())) return nullptr;
    const TeamTrustState now = state();
    // The codes are dereferenced below, so both must be present.
    if (!now.signed_ || !now.teamCode || !now.historyCode) return nullptr;

    auto* codes = new QWidget;
    auto* column = new QVBoxLayout(codes);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* group = new RowGroup(QStringLiteral("Codes"));
    group->add(new CodeRow(QStringLiteral("Team code"),
                           QStringLiteral("Changes only when the team gets a new owner. Proves it's the right team."),
                           *now.teamCode, details_, host_.clipboard()));
    group->add(new CodeRow(QStringLiteral("History code"), historyDetail(now.seq), *now.historyCode, details_,
                           host_.clipboard()));
    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(8);
    const QString detailsTitle = details_ ? QStringLiteral("Hide details") : QStringLiteral("Details");
    detailsButton_ = named(new QuietButton(detailsTitle), detailsTitle);
    connect(detailsButton_, &QAbstractButton::clicked, this, [this] {
        // `details_` belongs to the section, so the choice survives the redraw that replaces this
        // button.
        details_ = !details_;
        rebuild();
    });
    row->addWidget(detailsButton_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    history_ = named(new TileButton(QString::fromUtf8("History\u2026"), true), QString::fromUtf8("History\u2026"));
    connect(history_, &QAbstractButton::clicked, this,
            [this] { sheet_->present(TrustSheet::of(TrustSheet::Kind::history)); });
    row->addWidget(history_, 0, Qt::AlignVCenter);
    // The mode is fixed at this redraw; a later trust change makes a new button with the mode that
    // then applies.
    const TeamTrust::CheckMode mode = now.checked ? TeamTrust::CheckMode::history() : TeamTrust::CheckMode::team();
    const QString checkTitle = QString::fromUtf8("Check with the owner or an admin\u2026");
    check_ = named(new TileButton(checkTitle, true), checkTitle);
    connect(check_, &QAbstractButton::clicked, this, [this, mode] { sheet_->present(TrustSheet::check(mode)); });
    row->addWidget(check_, 0, Qt::AlignVCenter);
    group->add(buttons);
    column->addWidget(group);
    if (canManage(ws_.role))
        if (auto text = TeamTrust::freshnessText(now.freshness, ws_.name)) {
            // Escaped so that a character such as * in the text is not read as formatting.
            footnote_ = new Footnote(markdownEscaped(qText(*text)));
            column->addWidget(footnote_);
        }

    auto* settings = new RowGroup;
    const QString title = trustsServiceTitle(ws_.name);
    const bool stored = now.trustsService;
    auto* toggle = new Switch(title, stored, nullptr);
    named(toggle, title);
    QPointer<InkSwitch> guard(toggle);
    connect(toggle, &QAbstractButton::toggled, this, [this, guard, stored](bool on) {
        // The switch shows the stored value, whatever was pressed: turning
        // it on only asks for the confirmation sheet, and turning it off
        // shows once the trust state says so.
        if (guard) {
            // Without the blocker, `setChecked` would emit `toggled` again and run this handler a
            // second time. With `stored` true, a press to turn it off would then also open the
            // confirmation sheet.
            const QSignalBlocker quiet(guard.data());
            guard->setChecked(stored);
        }
        if (on) {
            sheet_->present(TrustSheet::of(TrustSheet::Kind::trustService));
            return;
        }
        QPointer<TeamTrustSection> alive(this);
        host_.teamModel().setTrustsService(false, ws_, [alive] {
            // A failure leaves the state as it was; drawn again all the same,
            // unless the section closed meanwhile.
            if (alive) alive->rebuild();
        });
    });
    trustsService_ = toggle;
    settings->add(new Row(title, trustsServiceDetail(stored), toggle));
    save_ = named(new TileButton(QString::fromUtf8("Save\u2026"), true), QString::fromUtf8("Save\u2026"));
    connect(save_, &QAbstractButton::clicked, this,
            [this] { RecordsFile::save(host_.teamModel(), RecordsPanels::shared()); });
    settings->add(new Row(QStringLiteral("Your records"),
                          QStringLiteral("Your keys and checked histories, for setting up another computer."), save_));
    column->addWidget(settings);
    return codes;
}

// The functions keep a reference to `host`, so it must outlive them. The widgets they return have
// no parent; the caller has to place them.
TeamPaneTrustViews teamPaneTrustViews(TeamScreensHost& host) {
    TeamPaneTrustViews views;
    views.section = [&host](const TeamWorkspace& ws, TeamTrustPart part) -> QWidget* {
        return new TeamTrustSection(host, ws, part);
    };
    views.recordsCard = [&host]() -> QWidget* { return new RecordsCard(host); };
    return views;
}

}  // namespace tarnu
