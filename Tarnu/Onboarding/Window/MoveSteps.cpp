/*
 * Builds the pages that offer a first move of big files and end the set-up, and words what they
 * say. Text functions turn the mover, the ticks and the host's state into rows and sentences, and
 * the widgets draw the results. A click on a file changes the ticks in the flow, whose change
 * signal makes the move page compare its rows and replace them if they differ. The summary and the
 * ready page rebuild when the mover they watch reports something. The pages and the summary keep
 * plain references to the flow or the mover, which must outlive them.
 */
#include "Tarnu/Onboarding/Window/MoveSteps.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <filesystem>

#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Onboarding/IconTile.h"
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"
#include "Tarnu/Onboarding/Window/SearchStep.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"

namespace tarnu {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Fixed height and size hint share this value; the painting below places its parts from the row's
// middle and foot.
constexpr int rowHeight = 52;

// The amber "!" in a ring; the symbol set has no such mark.
class AmberMark : public QWidget {
  public:
    // The mark is painted with fixed coordinates, so the size must stay 16: the ring's 1.4 pen on
    // a 13-wide circle at 1.5 reaches from 0.8 to 15.2.
    AmberMark() { setFixedSize(16, 16); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor amber = Palette::warn.resolve(this);
        painter.setPen(QPen(amber, 1.4));
        painter.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        // The round cap softens the stroke's ends and makes the single point below it a visible
        // dot 1.6 wide.
        painter.setPen(QPen(amber, 1.6, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(8, 4.8), QPointF(8, 8.8));
        painter.drawPoint(QPointF(8, 11.4));
    }
};

}  // namespace

// ---- Texts and rows ------------------------------------------------------------

std::vector<MoveTexts::Row> MoveTexts::rows(const OnboardingMover& mover, const std::set<std::string>& checked) {
    std::vector<Row> out;
    // One copy of the items serves both the empty check and the loop. A single item switches the
    // list from offer to progress, and a finished one still counts.
    const auto items = mover.items();
    if (!items.empty()) {
        // Moving rows show their step; what was ticked no longer matters.
        for (std::size_t i = 0; i < std::min<std::size_t>(4, items.size()); ++i)
            out.push_back({items[i].candidate, items[i].step, false});
        return out;
    }
    const auto files = mover.candidates();
    // Four is also the flow's limit for ticking and for the Move button's total, so a fifth
    // candidate is neither listed nor moved. The order is the mover's own; nothing is sorted here.
    for (std::size_t i = 0; i < std::min<std::size_t>(4, files.size()); ++i)
        out.push_back({files[i], std::nullopt, checked.contains(files[i].path)});
    return out;
}

std::string MoveTexts::fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// With home /home/me/, the file /home/me/Movies/a.mov has the parent /home/me/Movies; home is
// trimmed to /home/me and the result is ~/Movies. A file directly in home gives ~/, and an empty
// home leaves the parent as it is.
std::string MoveTexts::folder(const std::string& path, const std::string& home) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    // Trailing slashes go first, since the parent path has none and the comparison would fail; a
    // home of just / keeps its one character.
    std::string root = home;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (!root.empty() && parent == root) return "~/";
    // The slash right after the prefix decides: /home/me2 starts with /home/me too, yet must keep
    // its full name instead of turning into ~2.
    if (!root.empty() && parent.size() > root.size() && parent.compare(0, root.size(), root) == 0 &&
        parent[root.size()] == '/')
        return "~" + parent.substr(root.size());
    return parent;
}

// Picks one case for the whole batch, so the order decides when items ended differently: with one
// file moved, one trashed and one failed, the answer is moved. No items at all gives nothingMoved,
// so a caller checks hasItems first, as ReadyStep does.
MoveTexts::Summary MoveTexts::summary(const OnboardingMover& mover) {
    if (mover.isMoving()) return Summary::moving;
    // Originals still here come first: the person has something to do.
    if (mover.movedBytes() > 0) return Summary::moved;
    if (mover.trashedBytes() > 0) return Summary::trashed;
    return Summary::nothingMoved;
}

// Title and totals are read from the mover at the call, so the sentence holds for that moment;
// MoveSummary builds it again on each notice.
std::string MoveTexts::summaryText(const OnboardingMover& mover) {
    switch (summary(mover)) {
        case Summary::moving:
            return mover.progressTitle() + ". You can close this.";
        case Summary::moved:
            return byteCountText(mover.movedBytes()) + " is on Tarnu and checked.";
        case Summary::trashed:
            return "You freed " + byteCountText(mover.trashedBytes()) + " on this computer.";
        case Summary::nothingMoved:
            return "Those files didn't move. Try again from Move big files in the launcher.";
    }
    return {};
}

std::string MoveTexts::trayHint(LauncherKeys keys, LauncherKeysState state, bool trayShown) {
    // Keys count as usable when they are chosen and their binding succeeded; a chosen shortcut
    // that is not bound must not be named.
    const bool bound = keys != LauncherKeys::off && state == LauncherKeysState::bound;
    // One line in the hint's capsule: the sentence stays short enough to
    // show whole in the window.
    if (!trayShown)
        return bound ? "No tray on this desktop. Press " + SearchKeys::display(keys) + " to search."
                     : "This desktop shows no tray, so Tarnu has no icon here.";
    if (!bound) return "Tarnu lives in the tray.";
    return "Tarnu lives in the tray. Press " + SearchKeys::display(keys) + " to search.";
}

// A mounted drive wins whatever the other flag says; that flag only chooses between waiting for
// the mount and pointing at the tray.
OnboardingTexts::Headline MoveTexts::ready(bool fskitEnabled, bool driveMounted) {
    if (driveMounted) return {"Your drive is ready", "It's in the file manager's sidebar."};
    if (fskitEnabled) return {"You're set up", "Your drive shows in the file manager's sidebar once it's mounted."};
    return {"You're set up", "Turn on the drive any time from the tray."};
}

OnboardingTexts::Headline MoveTexts::move(bool moving) {
    if (moving) return {"Moving to Tarnu", "It carries on after you're done here."};
    return {"Make room on this computer", "Your biggest files, still in the file manager."};
}

// ---- A row --------------------------------------------------------------------------

MoveFileRow::MoveFileRow(MoveTexts::Row row, std::string home, QWidget* parent)
    : QWidget(parent), row_(std::move(row)), home_(std::move(home)) {
    setObjectName("moveRow");
    setFixedHeight(rowHeight);
    setMinimumWidth(300);
    // The row paints its own text, so assistive tools get name and state from here: an unticked
    // clip.mov reads "clip.mov, not ticked". It is set once because a changed state comes as a new
    // widget.
    std::string name = MoveTexts::fileName(row_.candidate.path);
    if (row_.step)
        name += ", " + row_.step->label();
    else
        name += row_.checked ? ", ticked" : ", not ticked";
    setAccessibleName(q(name));
    // The arrow matches the click handler in MoveStep, which ignores rows that have a step.
    setCursor(row_.step ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

// 492 is the move list's width of 500 less the 4 of margin on each side.
QSize MoveFileRow::sizeHint() const { return {492, rowHeight}; }

// Qt keeps sending mouse events to the widget that was pressed, so the release may lie outside the
// row; the check lets a person drag off to cancel. The signal goes out with or without a step.
void MoveFileRow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

// Lays out from both ends: x moves right past the tick box and the symbol, right moves left past
// the size and the step's chip, and name and folder get what remains. Without a step the text
// starts at 12 + 30 + 34 = 76, with one at 46.
void MoveFileRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double mid = height() / 2.0;
    double x = 12;
    // The tick box, or nothing while the file moves (its step says it all).
    if (!row_.step) {
        const QRectF box(x, mid - 9, 18, 18);
        if (row_.checked) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(Palette::accent.resolve(this));
            painter.drawPath(continuousRect(box, 5));
            painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(Qt::NoBrush);
            QPainterPath tick;
            // The tick's points are offsets fitted to the 18-wide box and do not scale with it.
            tick.moveTo(box.left() + 4.5, box.center().y() + 0.5);
            tick.lineTo(box.left() + 7.8, box.center().y() + 3.8);
            tick.lineTo(box.right() - 4.2, box.top() + 5.2);
            painter.drawPath(tick);
        } else {
            painter.setBrush(Qt::NoBrush);
            strokeInside(painter, box, 5, 1.5, Palette::inkTertiary.resolve(this));
        }
        x += 30;
    }
    Symbol::paint(painter, "doc", 18, false, Palette::inkSecondary.resolve(this), QRectF(x, mid - 12, 24, 24));
    x += 34;

    // The size, or the step's label, at the trailing end.
    const QString size = q(byteCountText(row_.candidate.size));
    painter.setFont(designFont(12.5, QFont::Normal));
    // Measured after setFont, because fontMetrics answers for the painter's current font; the chip
    // and the shortened lines below keep the same order.
    const int sizeWidth = painter.fontMetrics().horizontalAdvance(size);
    double right = w - 14;
    painter.setPen(Palette::inkSecondary.resolve(this));
    painter.drawText(QRectF(right - sizeWidth, 0, sizeWidth, height()), Qt::AlignVCenter | Qt::AlignRight, size);
    right -= sizeWidth + 12;
    if (row_.step) {
        const QString label = q(row_.step->label());
        // A step that is neither good nor bad, such as copying or uploading, falls to the neutral
        // colours in both choices below.
        const bool good = row_.step->kind == Mover::Step::Kind::moved || row_.step->kind == Mover::Step::Kind::trashed;
        const bool bad = row_.step->kind == Mover::Step::Kind::failed;
        painter.setFont(designFont(11.5, QFont::Medium));
        const int labelWidth = painter.fontMetrics().horizontalAdvance(label);
        // Eight of padding on each side of the label. In a row 492 wide with a size 50 wide, right
        // is 478 - 62 = 416; a label 60 wide gives a chip from 340 to 416 and lets the name run to
        // 328.
        const QRectF chip(right - labelWidth - 16, mid - 11, labelWidth + 16, 22);
        painter.setPen(Qt::NoPen);
        painter.setBrush((good ? Palette::goodSoft : bad ? Palette::warnSoft : Palette::fill).resolve(this));
        painter.drawPath(capsule(chip));
        painter.setPen((good ? Palette::good : bad ? Palette::warn : Palette::inkSecondary).resolve(this));
        painter.drawText(chip, Qt::AlignCenter, label);
        right = chip.left() - 12;
    }

    // Name over folder, cut to the room left.
    const double room = std::max(20.0, right - x);
    painter.setPen(Palette::ink.resolve(this));
    painter.setFont(designFont(13, QFont::Medium));
    painter.drawText(QRectF(x, mid - 18, room, 18), Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(q(MoveTexts::fileName(row_.candidate.path)), Qt::ElideMiddle,
                                                      static_cast<int>(room)));
    painter.setPen(Palette::inkSecondary.resolve(this));
    painter.setFont(designFont(11.5, QFont::Normal));
    painter.drawText(QRectF(x, mid + 1, room, 16), Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(q(MoveTexts::folder(row_.candidate.path, home_)), Qt::ElideMiddle,
                                                      static_cast<int>(room)));

    // The copy's or upload's bar along the row's foot.
    if (row_.step &&
        (row_.step->kind == Mover::Step::Kind::copying || row_.step->kind == Mover::Step::Kind::uploading)) {
        // Runs from where the text starts to the size's right edge: 492 - 14 - 46 = 432 wide. Its
        // top is at 45, below the folder line, which ends at 43.
        const QRectF track(x, height() - 7, w - 14 - x, 3);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::fillStrong.resolve(this));
        painter.drawPath(capsule(track));
        QRectF done = track;
        // The clamp keeps a fraction outside 0 to 1 from drawing beyond the track; 0.25 fills 108
        // of 432.
        done.setWidth(track.width() * std::clamp(row_.step->fraction, 0.0, 1.0));
        painter.setBrush(Palette::accent.resolve(this));
        if (done.width() > 0) painter.drawPath(capsule(done));
    }
}

// ---- The move page ---------------------------------------------------------------------

MoveStep::MoveStep(OnboardingFlow& flow, QWidget* parent) : QWidget(parent), flow_(flow) {
    setObjectName("moveStep");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(20);
    // The two stretches come first, and the rest goes between them by index. rebuild later puts
    // the headline at 1, above the list, so the order ends as stretch, headline, list, note,
    // stretch; changing one insert shifts the others.
    layout_->addStretch(1);
    layout_->addStretch(1);
    auto* content = new QWidget;
    listLayout_ = new QVBoxLayout(content);
    listLayout_->setContentsMargins(4, 4, 4, 4);
    listLayout_->setSpacing(0);
    list_ = groupSurface(content, 18);
    list_->setObjectName("moveList");
    list_->setMaximumWidth(500);
    list_->setMinimumWidth(500);
    layout_->insertWidget(1, list_, 0, Qt::AlignHCenter);
    auto* note = new CentredNote(MoveTexts::moveNote, 12, Palette::inkSecondary, 500);
    note->setObjectName("moveNote");
    layout_->insertWidget(2, note, 0, Qt::AlignHCenter);
    // The footer's Move button and the rows follow the ticks and the mover.
    connect(&flow_, &OnboardingFlow::changed, this, [this] { rebuild(); });
    if (auto* mover = flow_.mover()) mover->watch(this, [this] { flow_.hostChanged(); });
    rebuild();
}

void MoveStep::rebuild() {
    OnboardingMover* mover = flow_.mover();
    if (!mover) return;
    // This asks for items, not for files still on their way, so the moving headline stays after
    // the last file has finished.
    const bool moving = mover->hasItems();
    // builtMoving_ starts empty, which differs from both true and false, so the first call builds
    // a headline; later calls replace it when the answer changes.
    if (builtMoving_ != moving) {
        builtMoving_ = moving;
        if (headline_) {
            layout_->removeWidget(headline_);
            // Hidden at once, because deleteLater acts only when control is back in the event loop
            // and the old headline would show until then.
            headline_->hide();
            headline_->deleteLater();
        }
        headline_ = stepHeadline(MoveTexts::move(moving), 36);
        layout_->insertWidget(1, headline_, 0, Qt::AlignHCenter);
    }
    const auto rows = MoveTexts::rows(*mover, flow_.moveChecked());
    // Rows are compared by value, so a notice that changes nothing visible leaves the widgets, and
    // a press under way on one of them, alone. The size test also keeps the index into rows_
    // within range.
    bool same = rows.size() == rows_.size();
    for (std::size_t i = 0; same && i < rows.size(); ++i) same = rows_[i]->row() == rows[i];
    if (same) return;
    // rows_ holds plain pointers to the widgets in this layout, so the two are emptied together
    // before new rows go in.
    clearLayout(listLayout_);
    rows_.clear();
    for (const auto& row : rows) {
        auto* view = new MoveFileRow(row, mover->home());
        // Path and state are copied into the handler, so it needs neither the row vector nor the
        // view, which the rebuild it sets off replaces.
        connect(view, &MoveFileRow::clicked, this, [this, path = row.candidate.path, moving = row.step.has_value()] {
            // A file on its way (or there) is not the person's to untick.
            if (moving) return;
            auto ticked = flow_.moveChecked();
            // erase returns how many it removed: 1 unticks the file, 0 means it was not ticked, so
            // it is added.
            if (!ticked.erase(path)) ticked.insert(path);
            flow_.setMoveChecked(std::move(ticked));
        });
        listLayout_->addWidget(view);
        rows_.push_back(view);
    }
    list_->setVisible(!rows.empty());
}

// ---- The summary -----------------------------------------------------------------------

MoveSummary::MoveSummary(OnboardingMover& mover, QWidget* parent) : QWidget(parent), mover_(mover) {
    setObjectName("moveSummary");
    setMinimumHeight(36);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 4, 14, 4);
    row->setSpacing(10);
    mover_.watch(this, [this] { rebuild(); });
    rebuild();
}

void MoveSummary::rebuild() {
    clearLayout(layout());
    // The button leaves with the cleared layout, so the pointer is dropped too. It stays null in
    // each case but moved, and callers of trashButton must expect that.
    trash_ = nullptr;
    shown_ = MoveTexts::summary(mover_);
    // The cast holds because the constructor installs a QHBoxLayout and nothing here replaces it.
    auto* row = static_cast<QHBoxLayout*>(layout());
    switch (shown_) {
        case MoveTexts::Summary::moving: {
            auto* spinner = new ArcSpinner(14);
            setForeground(spinner, Palette::inkSecondary);
            row->addWidget(spinner, 0, Qt::AlignVCenter);
            break;
        }
        case MoveTexts::Summary::moved:
        case MoveTexts::Summary::trashed:
            row->addWidget(new Symbol("checkmark.circle.fill", 14, false, Palette::good), 0, Qt::AlignVCenter);
            break;
        case MoveTexts::Summary::nothingMoved:
            row->addWidget(new AmberMark, 0, Qt::AlignVCenter);
            break;
    }
    const QString sentence = q(MoveTexts::summaryText(mover_));
    auto* text = makeText(sentence, 12.5, QFont::Normal, Palette::inkSecondary);
    text->setObjectName("summaryText");
    row->addWidget(text, 0, Qt::AlignVCenter);
    setAccessibleName(sentence);
    // With one file moved and another still copying the case is moving, so the button waits until
    // the whole batch has finished.
    if (shown_ == MoveTexts::Summary::moved) {
        auto* trash = new TileButton(QStringLiteral("Move Originals to Trash"), true);
        trash->setObjectName("trashOriginals");
        trash->setAccessibleName(QStringLiteral("Move Originals to Trash"));
        connect(trash, &QAbstractButton::clicked, this, [this] { mover_.trashMovedOriginals(); });
        row->addWidget(trash, 0, Qt::AlignVCenter);
        trash_ = trash;
    }
    // The new sentence may be longer or shorter: adjustSize fits the widget to it, updateGeometry
    // tells the parent's layout, and update repaints the capsule, which is drawn from rect().
    adjustSize();
    updateGeometry();
    update();
}

void MoveSummary::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::fill.resolve(this));
    painter.drawPath(capsule(QRectF(rect())));
}

// ---- The ready page --------------------------------------------------------------------

namespace {

// The tray hint: the mark on a small disc, then the sentence, in a capsule.
class TrayHint : public QWidget {
  public:
    explicit TrayHint(const QString& text) {
        setObjectName("trayHint");
        setAccessibleName(text);
        setFixedHeight(36);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(6, 0, 14, 0);
        row->setSpacing(10);
        // The disc widget paints nothing itself; it holds the place, and the circle is drawn in
        // paintEvent from its geometry. A parent paints before its children, so the mark lands on
        // top.
        auto* disc = new QWidget;
        disc->setFixedSize(24, 24);
        auto* discRow = new QHBoxLayout(disc);
        discRow->setContentsMargins(0, 0, 0, 0);
        auto* mark = new BracketMark(13);
        setForeground(mark, Palette::ink);
        discRow->addWidget(mark, 0, Qt::AlignCenter);
        disc_ = disc;
        row->addWidget(disc);
        auto* line = makeText(text, 12.5, QFont::Normal, Palette::inkSecondary);
        line->setObjectName("trayHintText");
        row->addWidget(line);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        static constexpr AdaptiveColor capsuleFill{0x101828, 0.05, 0xFFFFFF, 0.07};
        static constexpr AdaptiveColor discFill{0xFFFFFF, 0.72, 0xFFFFFF, 0.10};
        painter.setBrush(capsuleFill.resolve(this));
        painter.drawPath(capsule(QRectF(rect())));
        painter.setBrush(discFill.resolve(this));
        painter.drawEllipse(QRectF(disc_->geometry()));
    }

  private:
    QWidget* disc_ = nullptr;
};

}  // namespace

ReadyStep::ReadyStep(OnboardingFlow& flow, QWidget* parent) : QWidget(parent), flow_(flow) {
    setObjectName("readyStep");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(28);
    layout_->addStretch(1);
    auto* mark = new BracketMark(56);
    setForeground(mark, Palette::onSolid);
    auto* tile = new IconTile(mark, true);
    tile->setObjectName("readyTile");
    layout_->addWidget(tile, 0, Qt::AlignHCenter);
    // The headline is chosen once, from the host's state as the page is built; rebuild changes
    // just the part below it.
    layout_->addWidget(stepHeadline(MoveTexts::ready(flow_.host().fskitEnabled(), flow_.host().driveMounted()), 42), 0,
                       Qt::AlignHCenter);
    layout_->addStretch(1);
    // The hint gives way to the summary as soon as the mover has items.
    if (auto* mover = flow_.mover()) mover->watch(this, [this] { rebuild(); });
    rebuild();
}

void ReadyStep::rebuild() {
    OnboardingMover* mover = flow_.mover();
    // A missing mover counts as no summary, and the null check must stay first.
    const bool summary = mover && mover->hasItems();
    // Empty at the start, so the first call builds. Later progress notices stop here, and
    // MoveSummary, which watches the mover itself, renews its own text.
    if (builtSummary_ == summary) return;
    builtSummary_ = summary;
    if (bottom_) {
        layout_->removeWidget(bottom_);
        bottom_->hide();
        bottom_->deleteLater();
    }
    if (summary)
        bottom_ = new MoveSummary(*mover);
    else
        bottom_ = new TrayHint(q(MoveTexts::trayHint(flow_.host().launcherKeys(), flow_.host().launcherKeysState(),
                                                     flow_.host().trayShown())));
    // Goes in before the last stretch. With the old widget taken out, the layout holds stretch,
    // tile, headline and stretch, so the index is 4 - 1 = 3 on each build.
    layout_->insertWidget(layout_->count() - 1, bottom_, 0, Qt::AlignHCenter);
}

}  // namespace tarnu
