/*
 * Fills in the hooks of `FramedSheet` for two sheets that each send one write to the team model. A
 * press on the action runs `work`, which redraws the sheet as busy, calls the model and then
 * either closes through `onDone` or redraws. Content and action are built anew at each redraw, so
 * what has to outlast one, such as the typed reason and `posted_`, lives in the sheet and not in
 * its widgets.
 */
#include "Tarnu/Trust/Screens/SplitSheets.h"

#include <QPointer>
#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/Screens/TrustViews.h"

namespace tarnu {

namespace {
constexpr const char* keptAtOnce =
    "It's kept at once. Everyone's computer on the other one is asked whether to switch; until they do, they read "
    "as before.";
}

ResolveSheet::ResolveSheet(TeamScreensHost& host, TeamWorkspace ws, TeamTrustState::Fork::Option option,
                           std::function<void()> onDone, QWidget* parent)
    : FramedSheet(host, std::move(onDone), parent), ws_(std::move(ws)), option_(std::move(option)) {
    // The first draw calls the overrides below, which read `ws_` and `option_`, so it has to wait
    // until both are set.
    start();
}

// If either address is absent the owner match fails, and a set `needed` gives the text about
// approvals.
QString ResolveSheet::detailFor(const TeamTrustState::Fork::Option& option, const std::optional<std::string>& myEmail,
                                const QString& teamName) {
    // The owner decides alone; so does anyone when no approvals are needed.
    if (!option.needed || (option.ownerEmail && myEmail && *myEmail == *option.ownerEmail))
        return QString::fromUtf8(keptAtOnce);
    // `needed` is set here, since the test above returned otherwise. With 2 needed the text ends
    // "once 2 of them have approved."
    return "Your request goes to the other admins in " + teamName + ". It's kept once " +
           QString::number(*option.needed) + " of them have approved.";
}

TextRuns ResolveSheet::title() const {
    return templateRuns(option_.mine ? QStringLiteral("Keep your history of **%1**?")
                                     : QStringLiteral("Keep the other history of **%1**?"),
                        {qText(ws_.name)});
}

QString ResolveSheet::detail() const {
    const auto& me = host_.teamModel().me();
    return detailFor(option_, me ? std::optional<std::string>(me->email) : std::nullopt, qText(ws_.name));
}

QWidget* ResolveSheet::makeContent() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // The previous field goes away with the old frame, and the posted sheet makes no new one, so
    // `reasonField()` must not keep pointing at it.
    field_ = nullptr;
    if (posted_) {
        column->addWidget(
            new StyledText(plainRuns(QString::fromUtf8(askedText)), 12.5, QFont::Normal, Palette::inkSecondary, true));
        return content;
    }
    column->addWidget(new CodeBlock(CodeBlock::historyLabel(option_.keep.head.seq), option_.keep.code, false));
    auto* field = named(new Field(QStringLiteral("Why (everyone in the team sees this)")), QStringLiteral("Why"));
    // A redraw while busy or after an error makes a new field, so the text is put back from
    // `reason_`. Setting it before connecting keeps this from counting as an edit.
    field->edit()->setText(reason_);
    connect(field->edit(), &QLineEdit::textChanged, this, [this](const QString& text) { reason_ = text; });
    field_ = field->edit();
    column->addWidget(field);
    return content;
}

QWidget* ResolveSheet::makeAction() {
    keep_ = nullptr;
    if (posted_) return nullptr;
    keep_ = busyPill(QStringLiteral("Keep it"), working_);
    keep_->setEnabled(!working_);
    connect(keep_, &QAbstractButton::clicked, this, [this] { keep(); });
    return keep_;
}

void ResolveSheet::keep() {
    // Copied before `work` redraws the sheet. The model's answer may come after the sheet is gone,
    // so the callback reaches it only through `alive`.
    const TeamWorkspace ws = ws_;
    const LogHead head = option_.keep.head;
    const std::string reason = reason_.toStdString();
    QPointer<ResolveSheet> alive(this);
    work([this, alive, ws, head, reason](Finish finish) {
        host_.teamModel().resolve(ws, head, reason, [alive, finish](std::optional<bool> kept) {
            // Written at once closes the sheet; waiting for approvals says so
            // in the sheet; nothing happened: nothing changes.
            if (kept && !*kept && alive) alive->posted_ = true;
            // `posted_` is set before this call because `finish` redraws the sheet, and the
            // content, the action and the cancel title all depend on it.
            finish(kept.value_or(false));
        });
    });
}

SwitchHistorySheet::SwitchHistorySheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone,
                                       QWidget* parent)
    : FramedSheet(host, std::move(onDone), parent), ws_(std::move(ws)) {
    start();
}

TextRuns SwitchHistorySheet::title() const {
    return templateRuns(QStringLiteral("Switch to the history **%1**'s admins kept?"), {qText(ws_.name)});
}

QString SwitchHistorySheet::detail() const {
    return QStringLiteral(
        "Your computer moves to it. Keys from the history you're on now still open what they opened, but nothing new "
        "is saved with them. Changes you made after the split are listed for you to make again.");
}

QString SwitchHistorySheet::cancelTitle() const { return QString::fromUtf8(SwitchOffer::defaultAnswer); }

QWidget* SwitchHistorySheet::makeAction() {
    auto* label = new BusyLabel(makeText(QStringLiteral("Switch"), 13, QFont::Medium), working_, ControlSize::small);
    switch_ = named(new TileButton(label, true), QStringLiteral("Switch"));
    switch_->setEnabled(!working_);
    connect(switch_, &QAbstractButton::clicked, this, [this] {
        const TeamWorkspace ws = ws_;
        work([this, ws](Finish finish) {
            // A false `moved` leaves the sheet open with the button enabled again. `finish` checks
            // for itself that the sheet still exists, so no guard is needed here.
            host_.teamModel().switchHistory(ws, [finish](bool moved) { finish(moved); });
        });
    });
    return switch_;
}

}  // namespace tarnu
