/*
 * Two sheets ask the model for something once on opening, show it, and send one write when the
 * person agrees. The first shows a plan for an upgrade and sends that same plan back. The second
 * shows what an upgrade wrote and confirms it, with its button held back while there are
 * differences nobody has ticked as checked. Until an answer arrives, the content is a spinner or,
 * after an error, empty. The answer is stored before the rebuild, because title, content and
 * button are all worked out from it.
 */
#include "Tarnu/Trust/Screens/UpgradeSheets.h"

#include <QBoxLayout>
#include <QPointer>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/Screens/RedoUpgradeSheet.h"

namespace tarnu {

namespace {

// Hands back two things: the box as the result and its layout through stack, which the caller
// fills. The box has no parent yet, so the caller must place it in a layout or return it.
QWidget* column(QVBoxLayout*& stack, int spacing) {
    auto* box = new QWidget;
    stack = new QVBoxLayout(box);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    return box;
}

}  // namespace

UpgradeSheet::UpgradeSheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone, QWidget* parent)
    : FramedSheet(host, std::move(onDone), parent), ws_(std::move(ws)) {
    start();
    // Loaded once for this opening; an answer after the sheet closed is
    // dropped.
    QPointer<UpgradeSheet> alive(this);
    host_.teamModel().upgradePlan(ws_, [alive](std::optional<UpgradePlan> plan) {
        // The first plan to arrive stays, so the list can't change under someone reading it. An
        // empty answer still goes on to the rebuild, where the content looks at lastError again
        // and leaves the spinner out if there is one.
        if (!alive || alive->plan_) return;
        alive->plan_ = std::move(plan);
        alive->rebuild();
    });
}

TextRuns UpgradeSheet::title() const {
    const QString name = qText(ws_.name);
    if (!plan_) return templateRuns(QStringLiteral("Upgrade **%1**"), {name});
    // With a plan of 3 people the title reads "These 3 people and keys become", then the team's
    // name and "'s signed history".
    return templateRuns(
        "These " + QString::number(plan_->people.size()) + " people and keys become **%1**'s signed history", {name});
}

QString UpgradeSheet::detail() const {
    return "Check each key with the person it belongs to if you can. From now on every change to who's in " +
           qText(ws_.name) + " is signed, and every computer checks it.";
}

QWidget* UpgradeSheet::makeContent() {
    // Content can be made more than once. Without these resets the notes would double and
    // spinner() could still point at the widget of an earlier build.
    spinner_ = nullptr;
    notes_.clear();
    QVBoxLayout* stack;
    QWidget* box = column(stack, 10);
    if (!plan_) {
        // With an error the frame says why and nothing spins.
        if (!host_.teamModel().lastError()) {
            spinner_ = new ArcSpinner(16);
            stack->addWidget(spinner_, 0, Qt::AlignLeft);
        }
        return box;
    }
    stack->addWidget(new PeopleList(plan_->people));
    auto note = [&](const QString& text, AdaptiveColor color) {
        notes_ << text;
        stack->addWidget(new StyledText(plainRuns(text), 12, QFont::Normal, color, true));
    };
    // Each note depends on its own part of the plan, so there can be none or up to three, in this
    // order.
    if (!plan_->leftOut.empty()) {
        QStringList people;
        for (const auto& each : plan_->leftOut) people << qText(each);
        note("Left out, to invite again afterwards: " + people.join(", ") + ".", Palette::warn);
    }
    if (plan_->rotates)
        note(QStringLiteral("Someone was taken out recently: the upgrade also makes the new key."),
             Palette::inkSecondary);
    if (!plan_->writerIsOwner)
        note(qText(ws_.ownerEmail) + " confirms it when their Tarnu next opens.", Palette::inkSecondary);
    return box;
}

QWidget* UpgradeSheet::makeAction() {
    upgrade_ = busyPill(QStringLiteral("Upgrade"), working_);
    upgrade_->setEnabled(plan_ && !working_);
    connect(upgrade_, &QAbstractButton::clicked, this, [this] {
        if (!plan_) return;
        // Copies are taken at the click, so the work holds the plan that was on screen and doesn't
        // reach back into the sheet's members.
        const TeamWorkspace ws = ws_;
        const UpgradePlan plan = *plan_;
        work([this, ws, plan](Finish finish) {
            host_.teamModel().upgrade(ws, plan, [finish](bool written) { finish(written); });
        });
    });
    return upgrade_;
}

ConfirmUpgradeSheet::ConfirmUpgradeSheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone,
                                         QWidget* parent)
    : FramedSheet(host, std::move(onDone), parent), ws_(std::move(ws)) {
    start();
    QPointer<ConfirmUpgradeSheet> alive(this);
    host_.teamModel().upgradeList(ws_, [alive](std::optional<TeamTrustBackend::UpgradeList> list) {
        if (!alive || alive->list_) return;
        alive->list_ = std::move(list);
        alive->rebuild();
    });
}

TextRuns ConfirmUpgradeSheet::title() const {
    return templateRuns(QStringLiteral("Confirm **%1**'s upgrade"), {qText(ws_.name)});
}

QString ConfirmUpgradeSheet::detail() const {
    return QStringLiteral("These are the people, roles and keys the upgrade wrote. Confirm them if they're right.");
}

// Needs a loaded list and no write under way. With no differences that is enough; with at least
// one, the switch must be on too.
bool ConfirmUpgradeSheet::confirmable() const { return list_ && !working_ && (list_->differences.empty() || looked_); }

QWidget* ConfirmUpgradeSheet::makeContent() {
    // Stays null when the list has no differences or hasn't loaded, which is how lookedSwitch()
    // reports that there is nothing to tick.
    switch_ = nullptr;
    QVBoxLayout* stack;
    QWidget* box = column(stack, 10);
    if (!list_) {
        if (!host_.teamModel().lastError()) stack->addWidget(new ArcSpinner(16), 0, Qt::AlignLeft);
        return box;
    }
    stack->addWidget(new PeopleList(list_->people));
    if (!list_->differences.empty()) {
        QVBoxLayout* lines;
        QWidget* differences = column(lines, 6);
        for (const auto& each : list_->differences)
            lines->addWidget(new StyledText(plainRuns(qText(each) + "."), 12, QFont::Normal, Palette::warn, true));
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        // Starts from looked_, so a tick already given survives when the content is built again.
        auto* looked = new Switch(QStringLiteral("I checked these"), looked_, [this](bool on) {
            looked_ = on;
            // Only the button follows; the switch keeps its place and focus.
            if (confirm_) confirm_->setEnabled(confirmable());
        });
        switch_ = named(looked, QStringLiteral("I checked these"));
        row->addWidget(looked, 0, Qt::AlignVCenter);
        row->addWidget(new StyledText(plainRuns(QStringLiteral("I checked these with the people they're about")), 12,
                                      QFont::Normal, Palette::ink, true),
                       1, Qt::AlignVCenter);
        lines->addLayout(row);
        stack->addWidget(differences);
    }
    return box;
}

QWidget* ConfirmUpgradeSheet::makeAction() {
    confirm_ = busyPill(QStringLiteral("Confirm"), working_);
    confirm_->setEnabled(confirmable());
    connect(confirm_, &QAbstractButton::clicked, this, [this] {
        // The button's enabled state is only a copy of this condition from an earlier moment, so
        // it is worked out again before anything is written.
        if (!confirmable()) return;
        const TeamWorkspace ws = ws_;
        // True only when differences were shown and the person said they
        // checked them.
        const bool accepting = looked_ && list_ && !list_->differences.empty();
        work([this, ws, accepting](Finish finish) {
            host_.teamModel().confirmUpgrade(ws, accepting, [finish](bool written) { finish(written); });
        });
    });
    return confirm_;
}

}  // namespace tarnu
