/*
 * Paints the drop card and feeds drags over it to its owner. DropPanel is the window, DropZoneView
 * inside it receives drag, mouse and key events, and DropView on top draws the card but lets the
 * mouse through. Events go to MenuBarDrop, whose DropState both decides what lies under a point
 * and announces changes; DropView answers a change by comparing the state with the copies it last
 * saw and animating the difference. Frames are requested from the shared ViewClock only while
 * something moves. Painting first catches up with the state, so the copies must be refreshed
 * through follow and seeRows.
 */
#include "Tarnu/Mover/DropPanel.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Compositing.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/PanelSurface.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Mover/MenuBarDrop.h"

namespace tarnu {

std::vector<std::filesystem::path> fileURLs(const QMimeData* data) {
    std::vector<std::filesystem::path> out;
    if (!data || !data->hasFormat(QStringLiteral("text/uri-list"))) return out;
    for (const QUrl& url : data->urls()) {
        // Only this computer's files: a remote or non-file URL is no file to copy.
        if (!url.isLocalFile() || !url.host().isEmpty()) continue;
        const QString path = url.toLocalFile();
        if (path.startsWith(QLatin1Char('/'))) out.emplace_back(path.toStdString());
    }
    return out;
}

namespace {

constexpr double cardRadius = 24;
constexpr double zoneRadius = 16, rowRadius = 10;

QColor white(double alpha) {
    QColor color(Qt::white);
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// A chevron of `size` points centred in `box`, pointing `direction` (0 right,
// 1 down, 2 left, 3 up), drawn as a stroke.
void paintChevron(QPainter& painter, const QRectF& box, double size, int direction, const QColor& color,
                  bool semibold) {
    painter.save();
    QPen pen(color, size * (semibold ? 0.16 : 0.11));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.translate(box.center());
    // Qt's y axis points down, so positive angles turn clockwise: direction 1 turns the
    // right-pointing path by 90 degrees to point down.
    painter.rotate(90.0 * direction);
    // These are half extents around the centre: at size 11 the chevron is 4.4 wide and 7.92 high,
    // before the width of the stroke.
    const double h = size * 0.36, w = size * 0.2;
    QPainterPath path;
    path.moveTo(-w, -h);
    path.lineTo(w, 0);
    path.lineTo(-w, h);
    painter.drawPath(path);
    painter.restore();
}

// The zone's circled marks, drawn from the circle and a mark of our own.
void paintCircled(QPainter& painter, const QRectF& box, double size, bool check, const QColor& color) {
    painter.save();
    QPen pen(color, size * 0.075);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const double r = size * 0.42;
    const QPointF c = box.center();
    painter.drawEllipse(c, r, r);
    if (check) {
        QPainterPath mark;
        mark.moveTo(c.x() - r * 0.42, c.y() + r * 0.02);
        mark.lineTo(c.x() - r * 0.1, c.y() + r * 0.34);
        mark.lineTo(c.x() + r * 0.46, c.y() - r * 0.32);
        painter.drawPath(mark);
    } else {
        painter.drawLine(QPointF(c.x(), c.y() - r * 0.5), QPointF(c.x(), c.y() + r * 0.12));
        // The dot is filled without a pen, as the round stroke would otherwise widen it beyond its
        // radius.
        painter.setBrush(color);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(c.x(), c.y() + r * 0.45), size * 0.05, size * 0.05);
    }
    painter.restore();
}

// Two names are drawn by hand in paintCircled; any other name is passed on to Symbol.
void paintIcon(QPainter& painter, const std::string& name, const QRectF& box, double size, const QColor& color) {
    if (name == "checkmark.circle" || name == "exclamationmark.circle") {
        paintCircled(painter, box, size, name == "checkmark.circle", color);
        return;
    }
    Symbol::paint(painter, QString::fromStdString(name), size, false, color, box);
}

void drawText(QPainter& painter, const QRectF& box, const QString& text, const QFont& font, const QColor& color,
              Qt::TextElideMode elide, Qt::Alignment alignment) {
    painter.save();
    painter.setFont(font);
    painter.setPen(color);
    // Elided against the same width it is drawn in, so a long text is shortened with an ellipsis
    // instead of running out of its box.
    const QString shown = QFontMetricsF(font).elidedText(text, elide, box.width());
    painter.drawText(box, static_cast<int>(alignment | Qt::TextSingleLine), shown);
    painter.restore();
}

// Colours on the way from `a` (not lit) to `b` (lit).
QColor mix(const QColor& a, const QColor& b, double t) {
    // Alpha is blended along with the colour channels. Callers pass a t from highlight, already
    // held to 0..1, which keeps the results in the range fromRgbF accepts.
    auto lerp = [t](double x, double y) { return x + (y - x) * t; };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()), lerp(a.blueF(), b.blueF()),
                            lerp(a.alphaF(), b.alphaF()));
}

// A scroll step: one row's move, evenly over 0.05 s.
const Animation scrollStep{.kind = Animation::Kind::timingCurve, .x1 = 0, .y1 = 0, .x2 = 1, .y2 = 1, .duration = 0.05};
// Reduced motion still moves the rows, linearly and a little slower, so a
// step is never a jump the eye has to find again.
const Animation reducedScrollStep{
    .kind = Animation::Kind::timingCurve, .x1 = 0, .y1 = 0, .x2 = 1, .y2 = 1, .duration = 0.12};

}  // namespace

DropView::DropView(DropState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setObjectName(QStringLiteral("dropCard"));
    // Mouse events fall through to the zone view beneath, which handles the clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Jumping to the current state and taking it in with follow(false) sets the starting point, so
    // nothing animates at creation and the first change is measured from here.
    shown_.jumpTo(state_.presented ? 1 : 0);
    follow(false);
    connect(&state_, &DropState::changed, this, [this] { stateChanged(); });
    connect(ViewClock::shared(), &ViewClock::frame, this, [this] {
        if (!animating_) return;
        // The repaint is asked for before the check for movement, so the frame on which an
        // animation ends is still painted at its resting value.
        update();
        if (!moving(ViewClock::shared()->now())) {
            animating_ = false;
            ViewClock::shared()->stopFrames(this);
        }
    });
}

QSize DropView::sizeHint() const { return {int(DropState::panelWidth), int(DropState::panelHeight)}; }

void DropView::stateChanged() {
    const double target = state_.presented ? 1 : 0;
    // Compares with the target and not the current value, so other changes that arrive during a
    // fade do not restart it.
    if (shown_.target() != target) {
        // In on the standard spring, out easing in over 0.16 s (ordered out
        // 0.18 s after), and a short linear fade when motion is reduced.
        static const Animation out{
            .kind = Animation::Kind::timingCurve, .x1 = 0.42, .y1 = 0, .x2 = 1, .y2 = 1, .duration = 0.16};
        static const Animation reduced{
            .kind = Animation::Kind::timingCurve, .x1 = 0, .y1 = 0, .x2 = 1, .y2 = 1, .duration = 0.12};
        const Animation& move = reduceMotion() ? reduced : state_.presented ? Animation::snap : out;
        shown_.animateTo(target, ViewClock::shared()->now(), move);
    }
    // Must come before the check for movement below, because it is what starts the highlight and
    // scroll animations.
    follow(true);
    if (moving(ViewClock::shared()->now())) keepFraming();
    update();
}

// Compares the state with what was last seen and starts the matching animations: first the hover,
// then a new folder list, then a scroll within the same list. With animate false, as from
// paintEvent, a new hover or list is taken at once; animations already under way are kept when
// nothing has changed.
void DropView::follow(bool animate) {
    const double now = ViewClock::shared()->now();
    const bool reduce = reduceMotion();
    if (state_.hover != hoverSeen_) {
        // A highlight changes on the quick ease-out of 0.24 s (`quick`, not
        // the `snap` spring, which is for things that move or resize).
        const Animation& curve = animate ? Animation::unlessReduced(Animation::quick, reduce) : Animation::immediate;
        // Finds the target's entry or adds one at 0, so a row hovered again while still fading
        // reuses its entry and no target has two. Use the returned reference at once: a later call
        // may add to highlights_.
        auto amount = [&](const DropTarget& target) -> AnimatedValue& {
            for (auto& lit : highlights_)
                if (lit.target == target) return lit.amount;
            return highlights_.emplace_back(Highlight{target, AnimatedValue(0)}).amount;
        };
        if (hoverSeen_) amount(*hoverSeen_).animateTo(0, now, curve);
        if (state_.hover) amount(*state_.hover).animateTo(1, now, curve);
        hoverSeen_ = state_.hover;
        // Drops entries that have finished fading out, so the list does not grow with each row the
        // drag has passed. One that has just begun to fade is still moving and stays until a later
        // hover change.
        std::erase_if(highlights_,
                      [&](const Highlight& lit) { return lit.amount.target() == 0 && !lit.amount.moving(now); });
    }

    if (state_.folders != foldersSeen_) {
        // A new list is shown in place, without sliding from the rows of the old one.
        scroll_.jumpTo(1);
        if (!animate) return seeRows();
        // Several changes in one turn of the event loop share a single queued call. Until it runs
        // or a paint comes first, foldersSeen_ stays old and later calls return here too, so a
        // first row set along with the new list is not taken for a scroll.
        if (!seeQueued_) {
            seeQueued_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    seeQueued_ = false;
                    // A paint may have taken in the new list already, and then nothing is left to
                    // do.
                    if (state_.folders != foldersSeen_) seeRows();
                },
                Qt::QueuedConnection);
        }
        return;
    }
    const bool list = state_.showsList();
    // A step needs a list both before and now, otherwise there are no old rows to slide from.
    if (animate && list && listSeen_ && state_.firstRow != firstRowSeen_) {
        // The old rows and height must be saved before seeRows overwrites them below.
        scrolledFrom_ = rowsSeen_;
        heightFrom_ = heightSeen_;
        scroll_.jumpTo(0);
        scroll_.animateTo(1, now, reduce ? reducedScrollStep : scrollStep);
    } else if (!list || !listSeen_) {
        scroll_.jumpTo(1);
    }
    seeRows();
}

// Records what is now on show as the starting point for the next comparison. The folder list is
// copied only when it differs, since this also runs on ordinary paints.
void DropView::seeRows() {
    if (state_.folders != foldersSeen_) foldersSeen_ = state_.folders;
    firstRowSeen_ = state_.firstRow;
    rowsSeen_ = state_.visibleRows();
    heightSeen_ = state_.cardHeight();
    listSeen_ = state_.showsList();
}

// How far a target is lit, from 0 to 1; one without an entry is not lit. The clamp matters because
// callers use the value as an opacity and as a blending weight.
double DropView::highlight(const DropTarget& target, double now) const {
    for (const auto& lit : highlights_)
        if (lit.target == target) return std::clamp(lit.amount.value(now), 0.0, 1.0);
    return 0;
}

bool DropView::moving(double now) const {
    if (shown_.moving(now) || scroll_.moving(now)) return true;
    return std::any_of(highlights_.begin(), highlights_.end(),
                       [now](const Highlight& lit) { return lit.amount.moving(now); });
}

// The flag lets frames be requested once per run of animation; the frame handler clears it and
// stops them when nothing moves any more.
void DropView::keepFraming() {
    if (animating_) return;
    animating_ = true;
    ViewClock::shared()->startFrames(this);
}

void DropView::paintEvent(QPaintEvent*) {
    // Fields set without telling the views are shown as they are.
    follow(false);
    const double now = ViewClock::shared()->now();
    const double shown = std::clamp(shown_.value(now), 0.0, 1.0);
    if (shown <= 0) return;
    QPainter painter(this);
    prepare(painter, this);
    // Multiplied into the opacity already set, here and for the fading rows below, so a row half
    // faded in on a card half shown is painted at a quarter.
    painter.setOpacity(painter.opacity() * shown);
    // While a scroll step moves, the card's height goes with the rows.
    const double step = std::clamp(scroll_.value(now), 0.0, 1.0);
    const bool stepping = step < 1 && state_.showsList();
    // Halfway through a step from a height of 300 to 336, the card is 318 high.
    const double height = stepping ? heightFrom_ + (state_.cardHeight() - heightFrom_) * step : state_.cardHeight();
    // Grows from 92 % about its top centre and comes down 6 points as it shows.
    const QRectF card(DropState::cardLeft, DropState::cardTop, DropState::cardWidth, height);
    const double scale = 0.92 + 0.08 * shown;
    // The transforms run in this order to keep the card's top centre fixed while scaling. With
    // shown at 0.5 the scale is 0.96 and the card sits 3 points above its final place.
    painter.translate(card.center().x(), card.top() - 6 * (1 - shown));
    painter.scale(scale, scale);
    painter.translate(-card.center().x(), -card.top());
    paintPanelSurface(painter, card, cardRadius, true, this);
    // The clip keeps rows that slide or fade during a step inside the card, whose height is
    // changing at the same time.
    painter.setClipPath(continuousRect(card, cardRadius));
    // From here on the painting methods work in card coordinates, with the origin at the card's
    // top left corner.
    painter.translate(card.topLeft());
    paintZone(painter, now);
    if (!state_.showsList()) return;
    paintHeader(painter, DropState::zoneBand, now);
    auto rowTop = [](std::size_t k) { return DropState::headerBottom + DropState::rowHeight * double(k); };
    const auto rows = state_.visibleRows();
    if (!stepping) {
        for (std::size_t k = 0; k < rows.size(); ++k) paintRow(painter, rows[k], rowTop(k), now);
        return;
    }
    // Rows are known by what they show: one that stays slides to its new
    // place, one that leaves fades where it was, one that comes fades in.
    auto place = [](const std::vector<DropSlot>& list, const DropSlot& slot) {
        // Gives the list's size when the slot is not in it, which the loops below test for.
        return std::size_t(std::find(list.begin(), list.end(), slot) - list.begin());
    };
    // Leaving rows are painted first, so the rows that stay or arrive lie over them.
    for (std::size_t k = 0; k < scrolledFrom_.size(); ++k) {
        if (place(rows, scrolledFrom_[k]) < rows.size()) continue;
        painter.save();
        painter.setOpacity(painter.opacity() * (1 - step));
        paintRow(painter, scrolledFrom_[k], rowTop(k), now);
        painter.restore();
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // A row going from place 1 to place 0 is, at step 0.25, still three quarters of a row
        // below its new place.
        const std::size_t was = place(scrolledFrom_, rows[k]);
        painter.save();
        double top = rowTop(k);
        if (was < scrolledFrom_.size())
            top = rowTop(was) + (rowTop(k) - rowTop(was)) * step;
        else
            painter.setOpacity(painter.opacity() * step);
        paintRow(painter, rows[k], top, now);
        painter.restore();
    }
}

// The filled and dashed looks cross over with the highlight: at 0.25 the accent fill has an
// opacity of 0.25 and the outline 0.375, and fully lit the outline is not drawn at all.
void DropView::paintZone(QPainter& painter, double now) {
    const double lit = highlight(DropTarget::zone(), now);
    const QRectF zone(10, 10, DropState::cardWidth - 20, 124);
    if (lit > 0) painter.fillPath(continuousRect(zone, zoneRadius), withAlpha(Palette::accent.resolve(this), lit));
    if (lit < 1) {
        QPen dash(withAlpha(Palette::inkTertiary.resolve(this), 0.5 * (1 - lit)), 1.25);
        // Qt measures dashes in pen widths, so dividing by the pen's 1.25 gives dashes of 5 points
        // and gaps of 4.
        dash.setDashPattern({5 / 1.25, 4 / 1.25});
        painter.save();
        painter.setPen(dash);
        painter.setBrush(Qt::NoBrush);
        // Inset by half the pen's width, with the radius reduced to match, so the whole stroke
        // falls inside the zone.
        painter.drawPath(continuousRect(zone.adjusted(0.625, 0.625, -0.625, -0.625), zoneRadius - 0.625));
        painter.restore();
    }
    const QColor ink = mix(Palette::ink.resolve(this), Qt::white, lit);
    const QColor soft = mix(Palette::inkTertiary.resolve(this), white(0.8), lit);
    const QFont titleFont = designFont(14, QFont::Medium), subtitleFont = designFont(12, QFont::Normal);
    const double titleHeight = QFontMetricsF(titleFont).height(), subtitleHeight = QFontMetricsF(subtitleFont).height();
    // Icon slot, gaps and both text lines, centred as one block. The steps of y below must add up
    // to the same sum: with text heights of 17 and 15 the stack is 79, leaving 22.5 above and
    // below it.
    const double stack = 34 + 3 + 5 + titleHeight + 5 + subtitleHeight;
    const QRectF inner = zone.adjusted(12, 0, -12, 0);
    double y = zone.top() + (zone.height() - stack) / 2;
    const QRectF iconSlot(inner.left(), y, inner.width(), 34);
    const std::string icon = state_.zoneIcon();
    if (icon == "MenuBarIcon") {
        if (auto image = brandImage(QStringLiteral("MenuBarIcon"))) {
            // Height follows from the image's proportions at a fixed width of 38; the lower bound
            // of 1 avoids dividing by zero. Without an image the slot stays blank and the text
            // keeps its place.
            const double w = 38, h = 38 * image->size.height() / std::max(1.0, image->size.width());
            const double dpr = devicePixelRatioF();
            // Rendered in device pixels and drawn into a box in points, which keeps it sharp on
            // scaled screens: at a ratio of 1.5 it is 57 pixels wide.
            const QImage pixels = renderBrandImage(QStringLiteral("MenuBarIcon"),
                                                   QSize(int(std::ceil(w * dpr)), int(std::ceil(h * dpr))), ink);
            painter.drawImage(QRectF(iconSlot.center().x() - w / 2, iconSlot.center().y() - h / 2, w, h), pixels);
        }
    } else {
        paintIcon(painter, icon, QRectF(iconSlot.center().x() - 17, iconSlot.top(), 34, 34), 28, ink);
    }
    y += 34 + 3 + 5;
    drawText(painter, QRectF(inner.left(), y, inner.width(), titleHeight), QString::fromStdString(state_.title()),
             titleFont, ink, Qt::ElideMiddle, Qt::AlignHCenter | Qt::AlignVCenter);
    y += titleHeight + 5;
    drawText(painter, QRectF(inner.left(), y, inner.width(), subtitleHeight), QString::fromStdString(state_.subtitle()),
             subtitleFont, soft, Qt::ElideRight, Qt::AlignHCenter | Qt::AlignVCenter);
}

// Shows either the back row, when the state has a name to go back to, or a plain caption that does
// not light up.
void DropView::paintHeader(QPainter& painter, double top, double now) {
    if (auto name = state_.backName()) {
        const double lit = highlight(DropTarget::back(), now);
        const QRectF box(10, top + 2, DropState::cardWidth - 20, DropState::rowHeight - 4);
        if (lit > 0)
            painter.fillPath(continuousRect(box, rowRadius), withAlpha(Palette::fillStrong.resolve(this), lit));
        const QColor color = mix(Palette::inkSecondary.resolve(this), Palette::ink.resolve(this), lit);
        paintChevron(painter, QRectF(box.left() + 10, box.top(), 11, box.height()), 11, 2, color, true);
        // The text starts 27 points in, after the margin, chevron and gap; the 37 taken from the
        // width also leaves 10 free at the right.
        drawText(painter, QRectF(box.left() + 10 + 11 + 6, box.top(), box.width() - 37, box.height()),
                 QString::fromStdString(*name), designFont(13, QFont::Medium), color, Qt::ElideRight,
                 Qt::AlignLeft | Qt::AlignVCenter);
        return;
    }
    const QFont font = designFont(15, QFont::Normal, FontDesign::serif);
    const double h = QFontMetricsF(font).height();
    // The box is placed up from the row's bottom edge, so the caption ends 6 points above it
    // whatever the font's height.
    drawText(painter, QRectF(20, top + DropState::rowHeight - 6 - h, DropState::cardWidth - 40, h),
             QString::fromStdString(state_.caption()), font, Palette::inkSecondary.resolve(this), Qt::ElideRight,
             Qt::AlignLeft | Qt::AlignBottom);
}

// During a scroll step top may lie between two row places, so everything here is laid out relative
// to it and not to the slot's position in the list.
void DropView::paintRow(QPainter& painter, const DropSlot& slot, double top, double now) {
    const QRectF box(10, top + 2, DropState::cardWidth - 20, DropState::rowHeight - 4);
    if (slot.kind != DropSlot::Kind::folder) {
        const bool up = slot.kind == DropSlot::Kind::up;
        const double lit = highlight(up ? DropTarget::up() : DropTarget::down(), now);
        if (lit > 0) painter.fillPath(continuousRect(box, rowRadius), withAlpha(Palette::fill.resolve(this), lit));
        paintChevron(painter, box, 11, up ? 3 : 1,
                     mix(Palette::inkTertiary.resolve(this), Palette::ink.resolve(this), lit), true);
        return;
    }
    const std::size_t i = slot.index;
    // A slot carries an index and not the folder itself, so an index past the current list draws
    // nothing instead of reading beyond its end.
    if (i >= state_.folders.size()) return;
    const DropFolder& row = state_.folders[i];
    const double lit = highlight(DropTarget::folder(i), now);
    if (lit > 0) painter.fillPath(continuousRect(box, rowRadius), withAlpha(Palette::accent.resolve(this), lit));
    const QColor ink = mix(Palette::ink.resolve(this), Qt::white, lit);
    double x = box.left() + 10;
    const double right = box.right() - 10;
    // The filled folder takes over halfway through the highlight.
    paintIcon(painter, state_.rowIcon(i, lit >= 0.5), QRectF(x + 2, box.center().y() - 7, 14, 14), 13,
              mix(Palette::inkSecondary.resolve(this), Qt::white, lit));
    x += 18 + 9;
    const bool chevron = row.isDrive || row.hasSubfolders;
    // Rows with a chevron give up its 10 points and a gap of 9; other rows let the text run to the
    // right margin.
    const double end = chevron ? right - 10 - 9 : right;
    const QFont nameFont = designFont(13, QFont::Normal), pathFont = designFont(12, QFont::Normal);
    const QString name = QString::fromStdString(row.name);
    const QString parent = QString::fromStdString(state_.parentPath(i));
    // The name keeps its width first; the parent path takes what is left.
    const double nameWidth = std::min(QFontMetricsF(nameFont).horizontalAdvance(name) + 1, end - x);
    drawText(painter, QRectF(x, box.top(), nameWidth, box.height()), name, nameFont, ink, Qt::ElideMiddle,
             Qt::AlignLeft | Qt::AlignVCenter);
    x += nameWidth + 9;
    // The parent path is left out when 12 points or less remain. It is cut at its start, so the
    // folders nearest to this one stay readable.
    if (!parent.isEmpty() && end - x > 12)
        drawText(painter, QRectF(x, box.top(), end - x, box.height()), parent, pathFont,
                 mix(Palette::inkTertiary.resolve(this), white(0.7), lit), Qt::ElideLeft,
                 Qt::AlignLeft | Qt::AlignVCenter);
    if (chevron)
        paintChevron(painter, QRectF(right - 10, box.top(), 10, box.height()), 10, 0,
                     mix(Palette::inkTertiary.resolve(this), white(0.8), lit), true);
    // Drawn at the row's own top, above the highlight box, so it travels with the row during a
    // step.
    if (state_.hasDivider(i))
        painter.fillRect(QRectF(20, top, DropState::cardWidth - 40, 0.5), Palette::hairline.resolve(this));
}

DropZoneView::DropZoneView(MenuBarDrop& owner, QWidget* parent)
    : QWidget(parent), owner_(&owner), card_(new DropView(owner.state(), this)) {
    setObjectName(QStringLiteral("dropZone"));
    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    fillFollowsSize(this, card_);
}

// Turns a point of this view into card coordinates, the ones painting uses, before asking the
// state. Nothing is returned when no target is there or the owner is gone.
std::optional<DropTarget> DropZoneView::targetAt(QPointF point) const {
    if (!owner_) return std::nullopt;
    const QPointF card = DropState::cardPoint(point);
    return owner_->state().target(card.x(), card.y());
}

// Reports the hover and answers whether a drop would be taken at this point. The two differ: a
// target that takes no drop is still passed on as hovered, and data without local files clears the
// hover.
bool DropZoneView::track(const QMimeData* data, QPointF point) {
    const bool files = !fileURLs(data).empty();
    const auto target = files ? targetAt(point) : std::nullopt;
    if (owner_) owner_->hover(target);
    return target && target->takesDrop();
}

// The owner hears of the drag and its file count before the first hover is reported. In the
// condition below, track comes first so that its hover report is made even when restHasFiles_
// alone would accept the drag.
void DropZoneView::dragEnterEvent(QDragEnterEvent* event) {
    const auto files = fileURLs(event->mimeData());
    if (owner_ && !files.empty()) owner_->dragEntered(static_cast<int>(files.size()));
    restPoint_ = event->position();
    restHasFiles_ = !files.empty();
    watchRest();
    // Taken for the whole panel, so that moves keep arriving over rows that
    // take no drop; each move answers for its own point.
    if (track(event->mimeData(), event->position()) || restHasFiles_) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void DropZoneView::dragMoveEvent(QDragMoveEvent* event) {
    restPoint_ = event->position();
    restHasFiles_ = !fileURLs(event->mimeData()).empty();
    // Started only when none is pending, so a stream of quick moves does not keep putting the
    // check off.
    if (!rest_.pending()) watchRest();
    if (track(event->mimeData(), event->position())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void DropZoneView::dragLeaveEvent(QDragLeaveEvent*) {
    // Without this the repeating check would report a hover again after the drag has gone.
    rest_.cancel();
    if (owner_) owner_->dragLeft();
}

void DropZoneView::dropEvent(QDropEvent* event) {
    // A completed drop brings no leave event, so the check has to be stopped here too.
    rest_.cancel();
    // Worked out from the drop's own position and not from the last hover, which may be out of
    // date.
    const auto target = targetAt(event->position());
    if (owner_ && owner_->drop(fileURLs(event->mimeData()), target)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

// Reports the hover again every 0.1 s by rearming itself, until a leave or drop cancels it. The
// target is looked up afresh each time, so when rows scroll under a pointer at rest, the row now
// beneath it becomes the hovered one.
void DropZoneView::watchRest() {
    rest_ = ViewClock::shared()->after(0.1, this, [this] {
        if (owner_) owner_->hover(restHasFiles_ ? targetAt(restPoint_) : std::nullopt);
        watchRest();
    });
}

void DropZoneView::mousePressEvent(QMouseEvent* event) {
    // A click outside the card dismisses the panel.
    if (owner_ && !targetAt(event->position())) owner_->dismiss();
}

void DropZoneView::keyPressEvent(QKeyEvent* event) {
    // Other keys, and Escape once the owner is gone, get the widget's default handling.
    if (event->key() == Qt::Key_Escape && owner_) return owner_->dismiss();
    QWidget::keyPressEvent(event);
}

DropPanel::DropPanel(MenuBarDrop& owner)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      zone_(new DropZoneView(owner, this)) {
    setObjectName(QStringLiteral("dropPanel"));
    setWindowTitle(QStringLiteral("Drop files"));
    // Clear only where a compositor shows what lies behind; elsewhere the
    // clear pixels would be black, so the window paints its own surface.
    setWindowSurface(*this);
    // Showing the panel does not activate it, so the window the files are dragged from keeps the
    // focus.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The window keeps one size; the card changes its height and scale by painting within it.
    setFixedSize(int(DropState::panelWidth), int(DropState::panelHeight));
    fillFollowsSize(this, zone_);
}

}  // namespace tarnu
