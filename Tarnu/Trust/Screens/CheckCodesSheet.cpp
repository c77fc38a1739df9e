/*
 * Shows the codes for one check mode of a team and passes the person's confirmation to the team
 * model. Drawing goes through rebuild(), which reads the model afresh and puts a whole new frame
 * in place of the old one, so a widget pointer taken before a rebuild is not to be used after it.
 * Model signals and the sheet's own buttons lead there alike: a button changes a flag first and
 * then rebuilds. confirm() starts the model's check, whose answer may outlive the sheet.
 */
#include "Tarnu/Trust/Screens/CheckCodesSheet.h"

#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/Screens/TrustViews.h"

namespace tarnu {

using ModeKind = TeamTrust::CheckMode::Kind;

CheckCodesSheet::CheckCodesSheet(TeamScreensHost& host, TeamWorkspace ws, TeamTrust::CheckMode mode,
                                 std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), host_(host), ws_(std::move(ws)), mode_(mode), onDone_(std::move(onDone)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    TeamsModel& model = host_.teamModel();
    // An error another screen left does not belong here.
    if (model.lastError()) model.setLastError(std::nullopt);
    // Connected after the old error is cleared, so clearing it can't cause a rebuild here before
    // the first one below.
    for (auto signal : {&TeamsModel::trustChanged, &TeamsModel::membersChanged, &TeamsModel::meChanged,
                        &TeamsModel::lastErrorChanged})
        connect(&model, signal, this, [this] { rebuild(); });
    rebuild();
    // Asked for only when the model has no entry for this team; an entry with an empty list counts
    // as loaded. The sheet is already drawn by now, and membersChanged redraws it once people
    // arrive.
    if (!model.members().count(ws_.id)) model.loadPeople(ws_);
}

// Returns a template, not the finished title: %1 stays in the text and rebuild() hands the name to
// templateRuns() beside it. That is why teamName goes unused here.
QString CheckCodesSheet::titleFor(TeamTrust::CheckMode mode, const QString& teamName) {
    Q_UNUSED(teamName);
    switch (mode.kind) {
        case ModeKind::team:
            return "Read **%1**'s codes";
        case ModeKind::history:
            return "Check **%1**'s history code";
        case ModeKind::upgrade:
            return "Check **%1**'s upgrade";
        case ModeKind::drive:
            return "Check this drive's history code";
    }
    return {};
}

// Only the team mode warns of a wrong team and puts the name in the text. The other three modes
// compare histories and share one answer, which first rules out that one computer is merely
// behind.
QString CheckCodesSheet::mismatchText(TeamTrust::CheckMode mode, const QString& teamName) {
    if (mode.kind == ModeKind::team)
        return "Don't add files to " + teamName +
               " for now. You may have been shown the wrong team: ask the person who invited you to send a link "
               "instead.";
    return "If their change number differs, the one behind opens Tarnu again first. If the codes still differ, your "
           "computers see different histories: nothing new is saved here, and the owner should look at Settings → "
           "Team.";
}

// Works before anything has loaded: without an entry for the team the member list is empty, and
// without a known user `me` is unset. Both go to checkers() in that form, so the advice can change
// with a later rebuild.
QString CheckCodesSheet::detailText() const {
    const TeamsModel& model = host_.teamModel();
    std::vector<TeamMember> members;
    if (auto found = model.members().find(ws_.id); found != model.members().end()) members = found->second;
    std::optional<std::string> me;
    if (model.me()) me = model.me()->id;
    auto who = TeamTrust::checkers(members, me, mode_);
    return QString::fromStdString(TeamTrust::checkAdvice(who.owner, who.people, mode_));
}

void CheckCodesSheet::rebuild() {
    const TeamsModel& model = host_.teamModel();
    // Stays null while the model has no trust state for this team; the sheet is then drawn with
    // its buttons but without code blocks.
    const TeamTrustState* state = nullptr;
    if (auto found = model.trust().find(ws_.id); found != model.trust().end()) state = &found->second;
    const QString name = QString::fromStdString(ws_.name);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // The old blocks go away with the old frame, so their pointers are dropped before new ones are
    // collected.
    blocks_.clear();
    auto block = [&](const QString& label, const TrustCode& code) {
        auto* made = new CodeBlock(label, code, details_);
        blocks_.push_back(made);
        column->addWidget(made);
    };
    // A code that is missing is left out rather than drawn empty, so blocks_ can hold two entries
    // in team mode, at most one in the others, or none.
    if (state) {
        switch (mode_.kind) {
            case ModeKind::team:
                if (state->teamCode) block("Team code", *state->teamCode);
                if (state->historyCode) block(CodeBlock::historyLabel(state->seq), *state->historyCode);
                break;
            case ModeKind::history:
                if (state->historyCode) block(CodeBlock::historyLabel(state->seq), *state->historyCode);
                break;
            case ModeKind::upgrade:
                // Takes the migration's own code and change number, not the state's current ones.
                // Without a number the label is made for change 0.
                if (state->migration && state->migration->code)
                    block(CodeBlock::historyLabel(state->migration->seq.value_or(0)), *state->migration->code);
                break;
            case ModeKind::drive:
                for (const auto& wait : state->drives)
                    if (wait.driveId == mode_.drive) {
                        if (wait.code)
                            block(QString::fromStdString(wait.name) + "'s history code, at change " +
                                      QString::number(wait.seq.value_or(0)),
                                  *wait.code);
                        // Stops at the first entry for this drive, even if it has no code yet, so
                        // no more than one block is shown.
                        break;
                    }
                break;
        }
    }
    auto* details = new QuietButton(details_ ? "Hide details" : "Details");
    // CodeBlock gets details_ when it is made, so switching it means drawing the blocks again.
    connect(details, &QAbstractButton::clicked, this, [this] {
        details_ = !details_;
        rebuild();
    });
    detailsButton_ = details;
    column->addWidget(details, 0, Qt::AlignLeft);
    mismatchLine_ = nullptr;
    if (mismatch_) {
        mismatchLine_ = new StyledText(plainRuns(mismatchText(mode_, name)), 12, QFont::Normal, Palette::danger, true);
        column->addWidget(mismatchLine_);
    }

    auto* actions = new QWidget;
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    mismatchButton_ = new TileButton("They don't match", true);
    connect(mismatchButton_, &QAbstractButton::clicked, this, [this] {
        // Once set, mismatch_ is not cleared in this class: the line stays through later rebuilds,
        // and further clicks do nothing.
        if (mismatch_) return;
        mismatch_ = true;
        rebuild();
    });
    row->addWidget(mismatchButton_);
    auto* busy = new BusyLabel(makeText("They match", 13, QFont::Medium), working_, ControlSize::small);
    matchButton_ = new PillButton(busy, PillButton::Options{std::nullopt, true});
    // Disabled while a check runs; confirm() tests the same flag again.
    matchButton_->setEnabled(!working_);
    connect(matchButton_, &QAbstractButton::clicked, this, [this] { confirm(); });
    row->addWidget(matchButton_);

    std::optional<QString> error;
    if (model.lastError()) error = QString::fromStdString(*model.lastError());
    auto* frame = new TeamSheet(
        templateRuns(titleFor(mode_, name), {name}), detailText(), error, "Cancel",
        [this] {
            if (onDone_) onDone_();
        },
        content, actions);
    if (frame_) {
        // The layout hands back the old item, which is ours to delete.
        delete layout()->replaceWidget(frame_, frame);
        // Deleted later, not at once, because a rebuild is often started by a click on a button
        // inside this old frame, which is still sending its signal.
        frame_->hide();
        frame_->deleteLater();
    } else {
        layout()->addWidget(frame);
    }
    frame_ = frame;
}

void CheckCodesSheet::confirm() {
    if (working_) return;
    // Set before the rebuild so that the new button is drawn busy and disabled before the check
    // starts.
    working_ = true;
    rebuild();
    // The answer may come after the sheet closed: then it touches nothing of
    // it, though a success still closes it through the host.
    QPointer<CheckCodesSheet> alive(this);
    // Copied into the callback because onDone_ dies with the sheet, while the answer may still
    // have to call it.
    auto onDone = onDone_;
    host_.teamModel().check(mode_, ws_, [alive, onDone](bool recorded) {
        if (recorded && onDone) onDone();
        // Tested after onDone(), not before, since that call may itself destroy the sheet.
        if (!alive) return;
        // Reset on success and failure alike, so that a sheet still open can be used for another
        // try.
        alive->working_ = false;
        alive->rebuild();
    });
}

}  // namespace tarnu
