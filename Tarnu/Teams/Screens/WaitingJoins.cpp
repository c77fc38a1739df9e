/*
 * Shows the team joins that still wait for an admin, as a sheet for a single join and as a section
 * listing them all. Both views read TeamsModel, take their wording from WaitingRules and rebuild
 * their widgets from scratch after the model signals a change. While the sheet is visible it also
 * keeps asking the model for the join's code; the reply only schedules the next request, and a new
 * code reaches the screen through emailCodesChanged. The section makes no requests and only passes
 * OK and Hide back to the model.
 */
#include "Tarnu/Teams/Screens/WaitingJoins.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <algorithm>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/SelectableText.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Trust/TeamTrust.h"

namespace tarnu {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Copies the code out, so callers can keep it after the model's map changes; no entry gives
// nullopt.
std::optional<std::string> codeOf(const TeamsModel& teams, const std::string& linkID) {
    const auto& codes = teams.emailCodes();
    if (auto found = codes.find(linkID); found != codes.end()) return found->second;
    return std::nullopt;
}

}  // namespace

namespace WaitingRules {

// The workspace name goes along as an argument rather than inside the markup, so asterisks in a
// name are never part of the template. The code itself is not in these texts; rebuild() draws it
// in its own box.
Texts sheetTexts(const TeamsModel::WaitingJoin& join, bool codeKnown) {
    if (!codeKnown)
        return {"Waiting for an admin of **%1** to add you",
                {q(join.workspace)},
                q(join.invitedBy) + " or another admin will add you. A six-digit code shows here when they start."};
    return {"Read this code to **%1**'s admin",
            {q(join.workspace)},
            "Read it to " + q(join.invitedBy) +
                " on a call, in person or by message. If it doesn't match, ask for a link instead."};
}

// Plain text, unlike sheetTexts: the section wraps both lines with plainRuns. With a code, the
// code is part of the title. Without one, a join to "Design" gives the title "Waiting for an admin
// of Design to add you".
std::pair<QString, QString> rowLines(const TeamsModel::WaitingJoin& join, const std::optional<std::string>& code) {
    if (code)
        return {"Read " + q(TeamTrust::spacedCode(*code)) + " to " + q(join.invitedBy),
                "They type it to add you to " + q(join.workspace) + ". Its drives appear here once you're in."};
    return {"Waiting for an admin of " + q(join.workspace) + " to add you",
            "Invited by " + q(join.invitedBy) + ". Its drives appear here once you're added."};
}

}  // namespace WaitingRules

// ---- The waiting sheet --------------------------------------------------------------------------

WaitingSheetContent::WaitingSheetContent(TeamScreensHost& host, TeamsModel::WaitingJoin waiting,
                                         std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), host_(host), waiting_(std::move(waiting)), onDone_(onDone ? std::move(onDone) : [] {}) {
    setObjectName("waitingSheet");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    auto& teams = host_.teamModel();
    // Compares with what is on screen, so a change to another join's code leaves the frame, its
    // spinner and any selected text alone.
    auto follow = [this] {
        auto& model = host_.teamModel();
        if (codeOf(model, waiting_.link.id) != shownCode_ || model.myKeyFingerprint() != shownFingerprint_) rebuild();
    };
    connect(&teams, &TeamsModel::emailCodesChanged, this, follow);
    connect(&teams, &TeamsModel::myKeyFingerprintChanged, this, follow);
    rebuild();
}

// Records the shown values first, since the check in the constructor compares against them. The
// old frame is hidden at once because deleteLater waits for the event loop, and it would otherwise
// stand beside its replacement.
void WaitingSheetContent::rebuild() {
    auto& teams = host_.teamModel();
    shownCode_ = codeOf(teams, waiting_.link.id);
    shownFingerprint_ = teams.myKeyFingerprint();
    if (frame_) {
        frame_->hide();
        layout_->removeWidget(frame_);
        frame_->deleteLater();
    }
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    if (!shownCode_) {
        auto* box = new RoundedFill(Palette::fill);
        box->setObjectName("waitingBox");
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(14, 14, 14, 14);
        row->setSpacing(10);
        row->addWidget(new ArcSpinner(13), 0, Qt::AlignVCenter);
        row->addWidget(makeText("You can close this; Tarnu keeps checking.", 12, QFont::Normal, Palette::inkSecondary),
                       0, Qt::AlignVCenter);
        row->addStretch(1);
        column->addWidget(box);
    } else {
        auto* box = new RoundedFill(Palette::fill);
        box->setObjectName("codeBox");
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 14, 0, 14);
        QFont mono = designFont(40, QFont::Medium);
        mono.setFamily("monospace");
        mono.setStyleHint(QFont::Monospace);
        mono.setLetterSpacing(QFont::AbsoluteSpacing, 2);
        auto* code = new SelectableText(q(TeamTrust::spacedCode(*shownCode_)), mono, Palette::ink);
        code->setObjectName("code");
        code->setAlignment(Qt::AlignCenter);
        row->addWidget(code, 1);
        column->addWidget(box);
        if (shownFingerprint_) {
            auto* line = new SelectableText("If they ask for your key instead: " + q(*shownFingerprint_),
                                            designFont(12, QFont::Normal), Palette::inkSecondary);
            line->setObjectName("fingerprintLine");
            column->addWidget(line);
        }
    }
    const auto texts = WaitingRules::sheetTexts(waiting_, shownCode_.has_value());
    // onDone_ is copied, not moved, because every rebuild needs it for a new Close button. The
    // null action leaves Close as the only button.
    frame_ = new TeamSheet(templateRuns(texts.markup, texts.arguments), texts.detail, std::nullopt, "Close", onDone_,
                           content, nullptr);
    layout_->addWidget(frame_);
    if (isVisible()) frame_->show();
}

// Show events can repeat while the sheet is already checking; the flag keeps a second chain of
// requests from starting.
void WaitingSheetContent::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (checking_) return;
    checking_ = true;
    ++run_;
    pass();
}

void WaitingSheetContent::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stop();
}

// Cancelling the timer is not enough, because a request may still be in flight and its reply would
// schedule another pass. Raising run_ makes such a reply stale: if it started at 5, hiding gives 6
// and showing again 7, so the reply holding 5 returns.
void WaitingSheetContent::stop() {
    checking_ = false;
    ++run_;
    next_.cancel();
}

// Stops once the model no longer lists this join; the frame itself is left as it is.
void WaitingSheetContent::pass() {
    auto& teams = host_.teamModel();
    const auto list = teams.waitingJoins();
    if (std::find(list.begin(), list.end(), waiting_) == list.end()) {
        stop();
        return;
    }
    QPointer<WaitingSheetContent> self(this);
    const auto run = run_;
    // The next pass is timed from the reply, so a slow request does not overlap the next one. The
    // QPointer is tested before run_ because the sheet may be gone by then.
    teams.loadEmailCode(waiting_.link, [self, run] {
        if (!self || self->run_ != run) return;
        self->next_ = ViewClock::shared()->after(checkInterval, self, [self, run] {
            if (self && self->run_ == run) self->pass();
        });
    });
}

// ---- The Drives pane's section ------------------------------------------------------------------

WaitingJoinsSection::WaitingJoinsSection(TeamScreensHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName("waitingJoins");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    auto& teams = host_.teamModel();
    for (auto signal : {&TeamsModel::justJoinedChanged, &TeamsModel::waitingJoinsChanged,
                        &TeamsModel::emailCodesChanged, &TeamsModel::previewWaitingChanged})
        connect(&teams, signal, this, [this] { rebuild(); });
    rebuild();
}

// OK and Hide change the model from inside their own click, and its signal can lead back here
// before that click has finished. deleteLater keeps the pressed button alive until then.
void WaitingJoinsSection::rebuild() {
    if (content_) {
        content_->hide();
        layout_->removeWidget(content_);
        content_->deleteLater();
    }
    // These point into the content just dropped, and the check at the end relies on greeting_ and
    // group_ being null when they were not built again.
    greeting_ = nullptr;
    ok_ = nullptr;
    group_ = nullptr;
    hides_.clear();
    shownRows_.clear();
    content_ = new QWidget;
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto& teams = host_.teamModel();

    if (const auto& joined = teams.justJoined()) {
        auto* inner = new QWidget;
        auto* row = new QHBoxLayout(inner);
        row->setContentsMargins(16, 16, 16, 16);
        row->setSpacing(12);
        row->addWidget(new Symbol("checkmark.circle.fill", 18, false, Palette::good), 0, Qt::AlignVCenter);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(2);
        lines->addWidget(new StyledText(plainRuns("You're in " + q(*joined)), 14, QFont::Medium, Palette::ink, false));
        lines->addWidget(
            makeText("An admin added you. Its drives are below.", 12, QFont::Normal, Palette::inkSecondary));
        row->addLayout(lines, 1);
        ok_ = new TileButton("OK", true);
        ok_->setObjectName("joinedOK");
        ok_->setAccessibleName("OK");
        QPointer<WaitingJoinsSection> self(this);
        connect(ok_, &QAbstractButton::clicked, this, [self] {
            if (self) self->host_.teamModel().setJustJoined(std::nullopt);
        });
        row->addWidget(ok_, 0, Qt::AlignVCenter);
        greeting_ = groupSurface(inner, 16);
        greeting_->setObjectName("joinedGreeting");
        column->addWidget(greeting_);
    }

    const auto list = teams.waitingJoins();
    if (!list.empty()) {
        auto* group = new RowGroup(QString("Waiting to join"));
        group_ = group;
        for (const auto& join : list) {
            auto* line = new QWidget;
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(16, 12, 16, 12);
            row->setSpacing(12);
            // Holds the spinner in a column as wide as a person's picture, so the text starts at
            // 16 + 32 + 12 = 60, as in PersonLine.
            auto* spin = new QWidget;
            spin->setFixedWidth(32);
            auto* spinRow = new QHBoxLayout(spin);
            spinRow->setContentsMargins(0, 0, 0, 0);
            spinRow->addWidget(new ArcSpinner(13), 0, Qt::AlignCenter);
            row->addWidget(spin, 0, Qt::AlignVCenter);
            const auto texts = WaitingRules::rowLines(join, codeOf(teams, join.link.id));
            shownRows_.push_back(texts);
            auto* lines = new QVBoxLayout;
            lines->setSpacing(2);
            lines->addWidget(new StyledText(plainRuns(texts.first), 14, QFont::Medium, Palette::ink, true));
            lines->addWidget(new StyledText(plainRuns(texts.second), 12, QFont::Normal, Palette::inkSecondary, true));
            row->addLayout(lines, 1);
            row->addSpacing(12);
            auto* hide = new TileButton("Hide", true);
            hide->setObjectName("hideWaitingJoin");
            hide->setAccessibleName("Hide");
            QPointer<WaitingJoinsSection> self(this);
            // `join` is captured by copy: the local list it refers to is gone once rebuild()
            // returns.
            connect(hide, &QAbstractButton::clicked, this, [self, join] {
                if (self) self->host_.teamModel().hideWaitingJoin(join);
            });
            hides_.push_back(hide);
            row->addWidget(hide, 0, Qt::AlignVCenter);
            group->add(line);
        }
        column->addWidget(group);
    }
    layout_->addWidget(content_);
    // With neither part there is nothing to draw, and a child hidden explicitly stays hidden when
    // its parent is shown.
    if (!greeting_ && !group_)
        content_->hide();
    else if (isVisible())
        content_->show();
}

}  // namespace tarnu
