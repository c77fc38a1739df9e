#include "Tarnu/Trust/Screens/TeamTrustSection.h"

#include <QBoxLayout>
#include <QDialog>
#include <QPainter>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/Screens/CheckCodesSheet.h"
#include "Tarnu/Trust/Screens/RecordsViews.h"
#include "Tarnu/Trust/Screens/TrustViews.h"

namespace tarnu {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

bool recordsInOrder(RecordsState records) { return records == RecordsState::ok || records == RecordsState::notSetUp; }

// The team's status on the warning tint (trouble) or the accent wash (wait).
class StatusCard : public QWidget {
  public:
    explicit StatusCard(TeamTrust::Status::Tone tone) : tone_(tone) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        const AdaptiveColor fill = tone_ == TeamTrust::Status::Tone::trouble ? Palette::warnSoft : Palette::accentSoft;
        painter.fillPath(continuousRect(rect(), 12), fill.resolve(this));
    }

  private:
    TeamTrust::Status::Tone tone_;
};

}  // namespace

TeamTrustSection::TeamTrustSection(TeamScreensHost& host, TeamWorkspace ws, Part part, QWidget* parent)
    : QWidget(parent), host_(host), ws_(std::move(ws)), part_(part) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(12);
    TeamsModel& model = host_.teamModel();
    for (auto signal : {&TeamsModel::trustChanged, &TeamsModel::recordsChanged, &TeamsModel::membersChanged})
        connect(&model, signal, this, [this] { rebuild(); });
    rebuild();
}

QString TeamTrustSection::checkTitle(const TeamTrust::CheckMode& mode) {
    return mode.kind == TeamTrust::CheckMode::Kind::team ? QStringLiteral("Read the codes\u2026")
                                                         : QStringLiteral("Check with the owner or an admin\u2026");
}

QString TeamTrustSection::historyDetail(std::int64_t seq) {
    return "At change " + QString::number(seq) + ". Changes when people join or leave.";
}

void TeamTrustSection::rebuild() {
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    records_ = nullptr;
    check_ = detailsButton_ = nullptr;
    content_ = part_ == Part::top ? makeTop() : makeCodes();
    if (content_) layout_->addWidget(content_);
    setVisible(content_ != nullptr);
}

QWidget* TeamTrustSection::makeTop() {
    TeamsModel& model = host_.teamModel();
    if (!recordsInOrder(model.records())) {
        records_ = new RecordsCard(host_);
        return records_;
    }
    auto* top = new QWidget;
    auto* column = new QVBoxLayout(top);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    bool any = false;
    if (auto status = model.trustStatus(ws_)) {
        auto* card = new StatusCard(status->tone);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(14, 12, 10, 12);
        row->setSpacing(12);
        const bool trouble = status->tone == TeamTrust::Status::Tone::trouble;
        row->addWidget(new Symbol(trouble ? QStringLiteral("exclamationmark.triangle.fill")
                                          : QStringLiteral("clock.badge.checkmark"),
                                  15, false, trouble ? Palette::warn : Palette::accent),
                       0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        texts->addWidget(new StyledText(plainRuns(q(status->title)), 13.5, QFont::Medium, Palette::ink, true));
        if (status->detail)
            texts->addWidget(
                new StyledText(plainRuns(q(*status->detail)), 12, QFont::Normal, Palette::inkSecondary, true));
        row->addLayout(texts, 1);
        row->addSpacing(8);
        if (status->action.kind == TeamTrust::Status::Action::Kind::check) {
            const TeamTrust::CheckMode mode = status->action.mode;
            auto* button = new TileButton(checkTitle(mode), true);
            button->setAccessibleName(checkTitle(mode));
            connect(button, &QAbstractButton::clicked, this, [this, mode] { openCheck(mode); });
            check_ = button;
            row->addWidget(button, 0, Qt::AlignTop);
        }
        column->addWidget(card);
        any = true;
    }
    const auto& trust = model.trust();
    const auto state = trust.count(ws_.id) ? trust.at(ws_.id) : TeamTrustState{};
    static const std::vector<TeamMember> none;
    const auto& members = model.members().count(ws_.id) ? model.members().at(ws_.id) : none;
    if (auto notice = TeamTrust::olderApps(members, ws_.name, canManage(ws_.role), state.signed_)) {
        column->addWidget(new NoticeRow(QStringLiteral("arrow.down.circle"), q(notice->title), q(notice->detail)));
        any = true;
    }
    if (!any) {
        delete top;
        return nullptr;
    }
    return top;
}

QWidget* TeamTrustSection::makeCodes() {
    TeamsModel& model = host_.teamModel();
    if (!recordsInOrder(model.records())) return nullptr;
    const auto& trust = model.trust();
    const auto state = trust.count(ws_.id) ? trust.at(ws_.id) : TeamTrustState{};
    if (!state.signed_ || !state.teamCode || !state.historyCode) return nullptr;

    auto* codes = new QWidget;
    auto* column = new QVBoxLayout(codes);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* group = new RowGroup(QStringLiteral("Codes"));
    group->add(new CodeRow(QStringLiteral("Team code"), QStringLiteral("Never changes. Proves it's the right team."),
                           *state.teamCode, details_, host_.clipboard()));
    group->add(new CodeRow(QStringLiteral("History code"), historyDetail(state.seq), *state.historyCode, details_,
                           host_.clipboard()));
    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(8);
    auto* details = new QuietButton(details_ ? QStringLiteral("Hide details") : QStringLiteral("Details"));
    connect(details, &QAbstractButton::clicked, this, [this] {
        details_ = !details_;
        rebuild();
    });
    detailsButton_ = details;
    row->addWidget(details, 0, Qt::AlignVCenter);
    row->addStretch(1);
    const TeamTrust::CheckMode mode = state.checked ? TeamTrust::CheckMode::history() : TeamTrust::CheckMode::team();
    auto* check = new TileButton(QStringLiteral("Check with the owner or an admin\u2026"), true);
    connect(check, &QAbstractButton::clicked, this, [this, mode] { openCheck(mode); });
    check_ = check;
    row->addWidget(check, 0, Qt::AlignVCenter);
    group->add(buttons);
    column->addWidget(group);
    if (canManage(ws_.role))
        if (auto text = TeamTrust::freshnessText(state.freshness, ws_.name))
            column->addWidget(new Footnote(markdownEscaped(q(*text))));
    return codes;
}

void TeamTrustSection::openCheck(const TeamTrust::CheckMode& mode) {
    if (sheet_) return;
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    QPointer<QDialog> guard(dialog);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new CheckCodesSheet(host_, ws_, mode, [guard] {
        if (guard) guard->close();
    }));
    sheet_ = dialog;
    dialog->show();
}

TeamPaneTrustViews teamPaneTrustViews(TeamScreensHost& host) {
    TeamPaneTrustViews views;
    views.section = [&host](const TeamWorkspace& ws, TeamTrustPart part) -> QWidget* {
        return new TeamTrustSection(host, ws, part);
    };
    views.recordsCard = [&host]() -> QWidget* { return new RecordsCard(host); };
    return views;
}

}  // namespace tarnu
