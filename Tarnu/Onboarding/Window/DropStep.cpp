/*
 * Draws a looping, scripted picture of someone dragging files onto the drop panel, and places it
 * under a headline in an onboarding step. Showing the widget starts step 0; apply() sets that
 * step's targets and state, then arms a single timer for the next step until hiding stops it.
 * Positions and fades are time-based animations, so painting samples them at the current clock
 * time and the clock's frames trigger the repaints. The panel is a real DropView that stays hidden
 * and is rendered into the canvas, driven by a private DropState. With reduced motion, one still
 * frame replaces the whole cycle.
 */
#include "Tarnu/Onboarding/Window/DropStep.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Mover/DropPanel.h"
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"

namespace tarnu {
namespace {

// Canvas units, before paintEvent scales them. The icon's plate, the menu, the label and the
// pointer's moves to the icon all use iconX, so they shift together when it changes.
constexpr double iconX = 250, stripHeight = 24;
// The panel sits under the icon: its card's centre on the icon's x.
constexpr double panelX = 60, panelY = 16;

// A cubic timing curve with control points (x1, y1) and (x2, y2), lasting `duration` seconds.
Animation curve(double x1, double y1, double x2, double y2, double duration) {
    Animation made;
    made.kind = Animation::Kind::timingCurve;
    made.x1 = x1;
    made.y1 = y1;
    made.x2 = x2;
    made.y2 = y2;
    made.duration = duration;
    return made;
}
// Slow at both ends and symmetric, so half the time gives half the way; paintLabel relies on this
// for an even bob.
Animation easeInOut(double duration) { return curve(0.42, 0, 0.58, 1, duration); }
Animation easeOut(double duration) { return curve(0, 0, 0.58, 1, duration); }
const Animation quickCurve = curve(0.2, 0.7, 0.2, 1.0, 0.24);

// How long each step of the cycle waits before the next.
constexpr double waits[MenuBarDropDemo::steps] = {1.0, 1.0, 0.6, 0.6, 0.6, 0.6, 0.9, 0.55, 0.8, 1.6, 0.9};
// Without a tray the turn starts at the panel, the pointer already holding
// the files beside it.
constexpr double firstWaitWithoutTray = 0.6;
// Where the pointer starts in canvas units: below the strip with a tray, otherwise left of the
// panel, whose edge is at panelX.
constexpr QPointF trayStart{160, 244}, beside{24, 262};

// The tray menu: a small card under the icon, three rows.
constexpr double menuLeft = iconX - 16, menuTop = 28, menuWidth = 150, menuRowHeight = 24, menuPadding = 5;
// Shared by paintMenu and step 3 of apply(), so the pointer lands on the row as drawn. Row 1 has
// its left edge at 234 + 5 = 239 and its top at 28 + 5 + 24 = 57, and is 140 wide, so it ends at x
// 379.
QRectF menuRow(int index) {
    return {menuLeft + menuPadding, menuTop + menuPadding + menuRowHeight * index, menuWidth - 2 * menuPadding,
            menuRowHeight};
}

constexpr AdaptiveColor stripFill{0x101828, 0.12, 0xFFFFFF, 0.16};

// The tray mark, drawn where the canvas wants it.
void paintMark(QPainter& painter, const QRectF& box, const QColor& color) {
    const auto image = brandImage(QStringLiteral("MenuBarIcon"));
    // An empty size would make the scale below divide by zero; without an image the plate just
    // stays blank.
    if (!image || image->size.isEmpty()) return;
    painter.save();
    // The smaller ratio keeps the proportions and fits the box: a 28 by 14 image in a 14 by 14 box
    // gets scale 0.5 and is centred as 14 by 7. The translation comes before the scaling because
    // its offsets are in canvas units.
    const double scale = std::min(box.width() / image->size.width(), box.height() / image->size.height());
    painter.translate(box.center().x() - image->size.width() * scale / 2,
                      box.center().y() - image->size.height() * scale / 2);
    painter.scale(scale, scale);
    painter.fillPath(image->shape, color);
    painter.restore();
}

// The wireless mark: three arcs over a dot.
void paintWireless(QPainter& painter, QPointF centre, const QColor& color) {
    painter.save();
    painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    const QPointF base(centre.x(), centre.y() + 4);
    // Qt measures arc angles in sixteenths of a degree, counter-clockwise from three o'clock: 45
    // to 135 degrees is a quarter circle centred on the top. All three arcs share the dot's centre
    // as theirs.
    for (double r : {3.5, 6.5, 9.5})
        painter.drawArc(QRectF(base.x() - r, base.y() - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(base, 1.3, 1.3);
    painter.restore();
}

// A battery three quarters full.
void paintBattery(QPainter& painter, QPointF centre, const QColor& color) {
    painter.save();
    const QRectF body(centre.x() - 11, centre.y() - 5.5, 20, 11);
    painter.setPen(QPen(color, 1.1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(body, 3, 3);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // The charge sits 2 inside the body: (20 - 4) * 0.75 = 12 wide and 11 - 4 = 7 high. The small
    // terminal follows, 1 to the right of the body.
    painter.drawRoundedRect(QRectF(body.left() + 2, body.top() + 2, (body.width() - 4) * 0.75, body.height() - 4), 1.5,
                            1.5);
    painter.drawRoundedRect(QRectF(body.right() + 1, centre.y() - 2, 1.8, 4), 0.9, 0.9);
    painter.restore();
}

}  // namespace

MenuBarDropDemo::MenuBarDropDemo(bool tray, QWidget* parent) : QWidget(parent), tray_(tray) {
    setObjectName("dropDemo");
    setAccessibleName(QString());
    // A picture: nothing in it answers a person.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(qRound(canvasWidth * scale), qRound(canvasHeight * scale));
    // Keep this in step with the rest of the script: the badge in paintDocument says "3", and
    // folder index 2 must stay "Movies", because the hover targets use that index and step 9 adds
    // to that name.
    state_.count = 3;
    state_.folders = {{UUID::random(), "Clips", "Movies/Clips", false, true, false},
                      {UUID::random(), "Documents", "Documents", true, false, false},
                      {UUID::random(), "Movies", "Movies", true, false, false}};
    // With reduce motion the picture is still from its first frame: the card
    // is made already open, so it does not even fade in.
    if (reduceMotion()) stillFrame();
    panel_ = new DropView(state_, this);
    panel_->resize(static_cast<int>(DropState::panelWidth), canvasHeight - static_cast<int>(panelY));
    // Drawn into the canvas at its scale; never shown as a widget of its own.
    panel_->hide();
    connect(&state_, &DropState::changed, this, [this] { update(); });
    // Animated values change with time alone and send no signal, so each clock frame has to ask
    // for a repaint; a hidden widget skips it.
    connect(ViewClock::shared(), &ViewClock::frame, this, [this] {
        if (isVisible()) update();
    });
}

// The label's state without its fade. Painting uses label_ instead, which can still be part way
// between 0 and 1 when this has already changed.
bool MenuBarDropDemo::labelShown() const { return tray_ && !state_.presented && !onIcon() && !menuOpen(); }

void MenuBarDropDemo::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Asked again on every show, since the setting may have changed after construction. This path
    // starts neither frames nor a timer.
    if (reduceMotion()) {
        stillFrame();
        // stillFrame() writes the fields directly, which announces nothing, so the signal is sent
        // by hand to get the new state painted.
        emit state_.changed();
        return;
    }
    pulseSince_ = ViewClock::shared()->now();
    ViewClock::shared()->startFrames(this);
    apply(0);
}

// Every animation jumps, so the frame is complete at once. It emits no signal: the constructor
// calls it before the panel and the connections exist, and showEvent emits afterwards.
void MenuBarDropDemo::stillFrame() {
    // The panel open, the files held over "Movies".
    state_.presented = true;
    state_.hover = DropTarget::folder(2);
    itemX_.jumpTo(190);
    itemY_.jumpTo(274);
    holding_.jumpTo(1);
    pointer_.jumpTo(1);
    label_.jumpTo(0);
}

void MenuBarDropDemo::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stop();
}

void MenuBarDropDemo::stop() {
    // A wait cut short changes nothing more.
    timer_.cancel();
    // Without a start time paintLabel draws the label at rest; the next animated show sets a new
    // one.
    pulseSince_.reset();
    ViewClock::shared()->stopFrames(this);
}

// Plays one step and schedules the next. Steps jump where the picture restarts or cuts, and
// animate where the eye should follow. With a tray the waits add up to 9.15 s a turn; without one,
// steps 1 to 3 are skipped and a turn takes 6.55 s.
void MenuBarDropDemo::apply(int step) {
    auto* clock = ViewClock::shared();
    const double now = clock->now();
    step_ = step;
    // Call this after changing the values it reads. It looks at targets rather than current
    // values, so the label starts fading at the click instead of waiting until the menu is fully
    // open.
    auto labelFollows = [&] {
        label_.animateTo(tray_ && !state_.presented && onIcon_.target() < 0.5 && menu_.target() < 0.5 ? 1 : 0, now,
                         quickCurve);
    };
    switch (step) {
        case 0: {
            // The pointer alone, by the tray icon's label; without a tray,
            // already holding the files beside the closed panel.
            state_.set(&DropState::phase, DropPhase::waiting());
            state_.set(&DropState::hover, std::optional<DropTarget>());
            const QPointF start = tray_ ? trayStart : beside;
            // Jumps, not moves: the last turn ended elsewhere with the pointer faded out, and a
            // glide back would show as part of the story.
            itemX_.jumpTo(start.x());
            itemY_.jumpTo(start.y());
            holding_.jumpTo(tray_ ? 0 : 1);
            pointer_.jumpTo(1);
            onIcon_.jumpTo(0);
            menu_.jumpTo(0);
            menuLit_ = false;
            labelFollows();
            break;
        }
        case 1:
            itemX_.animateTo(iconX, now, easeInOut(0.9));
            itemY_.animateTo(12, now, easeInOut(0.9));
            break;
        case 2:
            // The click: the icon pressed, its menu open.
            onIcon_.animateTo(1, now, quickCurve);
            menu_.animateTo(1, now, quickCurve);
            labelFollows();
            break;
        case 3: {
            // Onto the row, right of its words so they stay readable.
            const QRectF row = menuRow(1);
            // paintPointer draws the tip 2 left of and 8 above this point. For row 1 the point is
            // (349, 77), so the tip is at (347, 69), exactly the row's middle height.
            itemX_.animateTo(row.right() - 30, now, easeInOut(0.4));
            itemY_.animateTo(row.center().y() + 8, now, easeInOut(0.4));
            menuLit_ = true;
            break;
        }
        case 4:
            // "Drop files…" chosen: the menu goes, the panel opens, and the
            // files are picked up beside it.
            onIcon_.jumpTo(0);
            menu_.jumpTo(0);
            menuLit_ = false;
            state_.set(&DropState::presented, true);
            // A cut from the menu to the files' pick-up place. Without a tray the pointer is
            // already here and holding the files, so these lines change nothing visible.
            itemX_.jumpTo(beside.x());
            itemY_.jumpTo(beside.y());
            holding_.jumpTo(1);
            labelFollows();
            break;
        case 5:
            itemX_.animateTo(iconX, now, easeInOut(0.6));
            itemY_.animateTo(100, now, easeInOut(0.6));
            break;
        case 6:
            state_.set(&DropState::hover, std::optional(DropTarget::zone()));
            break;
        case 7:
            state_.set(&DropState::hover, std::optional<DropTarget>());
            // The move takes 0.6 s but the step waits 0.55 s, so the folder lights up just before
            // the pointer settles. The end point matches the one in stillFrame().
            itemX_.animateTo(190, now, easeInOut(0.6));
            itemY_.animateTo(274, now, easeInOut(0.6));
            break;
        case 8:
            state_.set(&DropState::hover, std::optional(DropTarget::folder(2)));
            break;
        case 9:
            // The drop: document and pointer fade together in 0.15 s, leaving the panel alone to
            // show the adding phase for the rest of this step's 1.6 s.
            holding_.animateTo(0, now, easeOut(0.15));
            pointer_.animateTo(0, now, easeOut(0.15));
            state_.set(&DropState::hover, std::optional<DropTarget>());
            state_.set(&DropState::addingTo, std::string("Movies"));
            state_.set(&DropState::phase, DropPhase::adding());
            break;
        case 10:
            state_.set(&DropState::presented, false);
            // With the panel closed and the icon and menu targets at 0, the label fades back in
            // before the next turn begins.
            labelFollows();
            break;
        default:
            // Leaves before the timer is armed, so a step without a case ends the cycle.
            return;
    }
    update();
    const double wait = step == 0 && !tray_ ? firstWaitWithoutTray : waits[step];
    // Without a tray there is no menu to open: on from the start to the panel.
    const int next = step == 0 && !tray_ ? 4 : (step + 1) % steps;
    // The timer is kept so that stop() can cancel it; otherwise a hidden demo would go on
    // stepping.
    timer_ = clock->after(wait, this, [this, next] { apply(next); });
}

void MenuBarDropDemo::paintEvent(QPaintEvent*) {
    // Read once and handed to every part, so that one frame shows a single moment. The painting
    // order is also the stacking order: panel, strip, menu, label, and the pointer with its files
    // on top.
    const double now = ViewClock::shared()->now();
    QPainter painter(this);
    prepare(painter, this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    // 1. The real panel's card.
    painter.save();
    // DrawChildren without DrawWindowBackground leaves out the panel's window background, so no
    // filled rectangle appears around the card. The hidden panel can still be rendered, and the
    // painter's scale applies to it.
    panel_->render(&painter, QPoint(static_cast<int>(panelX), static_cast<int>(panelY)), QRegion(),
                   QWidget::DrawChildren);
    painter.restore();
    if (tray_) {
        paintStrip(painter, now);
        paintMenu(painter, now);
        paintLabel(painter, now);
    }
    paintFile(painter, now);
}

void MenuBarDropDemo::paintMenu(QPainter& painter, double now) {
    const double shown = std::clamp(menu_.value(now), 0.0, 1.0);
    if (shown <= 0) return;
    painter.save();
    // Multiplied rather than set, so the fade adds to any opacity the painter already has.
    painter.setOpacity(painter.opacity() * shown);
    const QRectF card(menuLeft, menuTop, menuWidth, menuPadding * 2 + menuRowHeight * 3);
    const QPainterPath outline = continuousRect(card, 8);
    painter.fillPath(outline.translated(0, 2), QColor(0, 0, 0, 40));
    painter.fillPath(outline, Palette::canvas.resolve(this));
    strokeInside(painter, card, 8, 1, Palette::hairline.resolve(this));
    painter.setFont(designFont(12, QFont::Normal));
    for (int i = 0; i < 3; ++i) {
        const QRectF row = menuRow(i);
        // Only the middle row can light up, the one step 3 points at; menuLit_ switches without a
        // fade.
        const bool lit = i == 1 && menuLit_;
        if (lit) painter.fillPath(continuousRect(row, 5), Palette::accent.resolve(this));
        painter.setPen(lit ? QColor(Qt::white) : Palette::ink.resolve(this));
        painter.drawText(row.adjusted(10, 0, -10, 0), Qt::AlignVCenter | Qt::AlignLeft, QString::fromUtf8(menuRows[i]));
    }
    painter.restore();
}

void MenuBarDropDemo::paintStrip(QPainter& painter, double now) {
    painter.save();
    const QRectF strip(0, 0, canvasWidth, stripHeight);
    painter.setClipPath(continuousRect(strip, 6));
    // The strip fades in from the left, as a desktop panel's end would.
    QLinearGradient fade(strip.topLeft(), strip.topRight());
    QColor fill = stripFill.resolve(this);
    // The same colour at zero alpha, so the gradient changes only in opacity from the left end to
    // the middle.
    QColor clear = fill;
    clear.setAlpha(0);
    fade.setColorAt(0, clear);
    fade.setColorAt(0.5, fill);
    fade.setColorAt(1, fill);
    painter.fillRect(strip, fade);
    const QColor ink = Palette::ink.resolve(this);
    const double lit = std::clamp(onIcon_.value(now), 0.0, 1.0);
    // The icon's plate: lit, or faint while the panel is open.
    const QRectF plate(iconX - 11, 1, 22, 22);
    if (lit > 0) {
        QColor tint = Palette::accentSoft.resolve(this);
        // Scales the colour's own alpha instead of replacing it, so a colour that is already
        // translucent keeps its strength at full light.
        tint.setAlphaF(tint.alphaF() * lit);
        painter.fillPath(continuousRect(plate, 5), tint);
        QColor edge = Palette::accent.resolve(this);
        edge.setAlphaF(edge.alphaF() * lit);
        strokeInside(painter, plate, 5, 1.5, edge);
    } else if (state_.presented) {
        painter.fillPath(continuousRect(plate, 5), fill);
    }
    // The mark changes colour at the halfway point while its plate fades smoothly. Its box is the
    // plate less 4 on each side, 14 by 14.
    paintMark(painter, plate.adjusted(4, 4, -4, -4), lit > 0.5 ? Palette::accent.resolve(this) : ink);
    paintWireless(painter, {292, 12}, ink);
    paintBattery(painter, {328, 12}, ink);
    painter.setPen(ink);
    painter.setFont(designFont(12, QFont::Medium));
    painter.drawText(QRectF(350, 0, 80, stripHeight), Qt::AlignCenter, QStringLiteral("Wed 9:41"));
    painter.restore();
}

void MenuBarDropDemo::paintLabel(QPainter& painter, double now) {
    const double shown = std::clamp(label_.value(now), 0.0, 1.0);
    if (shown <= 0) return;
    double bob = 0;
    if (pulseSince_) {
        // Down 3 points and back, 0.7 s each way, eased.
        const double t = std::fmod(now - *pulseSince_, 1.4);
        // Rises from 0 to 1 and falls back over 1.4 s. At t = 0.35 and again at t = 1.05 it is
        // 0.5, which the symmetric easing keeps, so the label is 1.5 down; at t = 0.7 it is the
        // full 3.
        const double half = t < 0.7 ? t / 0.7 : (1.4 - t) / 0.7;
        bob = 3 * easeInOut(0.7).progress(half * 0.7);
    }
    painter.save();
    painter.setOpacity(painter.opacity() * shown);
    const QColor accent = Palette::accent.resolve(this);
    const QFont font = designFont(12, QFont::DemiBold);
    const double textWidth = QFontMetricsF(font).horizontalAdvance(QStringLiteral("Tarnu"));
    // At rest the pill spans y 35 to 57, as wide as the text plus 10 on each side. The arrow is
    // placed from the pill's top, so both bob together; its tip rests at 28 and its base overlaps
    // the pill by 1, leaving no gap.
    const QRectF pill(iconX - textWidth / 2 - 10, 42 - 11 + 4 + bob, textWidth + 20, 22);
    QPainterPath arrow;
    arrow.moveTo(iconX, pill.top() - 8 + 1);
    arrow.lineTo(iconX + 4.5, pill.top() + 1);
    arrow.lineTo(iconX - 4.5, pill.top() + 1);
    arrow.closeSubpath();
    painter.fillPath(arrow, accent);
    painter.fillPath(capsule(pill), accent);
    painter.setPen(Qt::white);
    painter.setFont(font);
    painter.drawText(pill, Qt::AlignCenter, QStringLiteral("Tarnu"));
    painter.restore();
}

void MenuBarDropDemo::paintFile(QPainter& painter, double now) {
    const double held = std::clamp(holding_.value(now), 0.0, 1.0);
    const double pointing = std::clamp(pointer_.value(now), 0.0, 1.0);
    const QPointF at(itemX_.value(now), itemY_.value(now));
    // setOpacity replaces the painter's value, so the starting opacity is kept here and multiplied
    // into each of the two fades separately.
    const double opacity = painter.opacity();
    painter.save();
    if (held > 0) paintDocument(painter, at, held * opacity);
    if (pointing > 0) {
        painter.setOpacity(opacity * pointing);
        paintPointer(painter, at);
    }
    painter.restore();
}

void MenuBarDropDemo::paintDocument(QPainter& painter, QPointF at, double opacity) {
    painter.save();
    painter.setOpacity(opacity);
    // The document, down and right of the pointer's tip.
    QColor paper = Palette::inkSecondary.resolve(this);
    paper.setAlphaF(paper.alphaF() * 0.85);
    // For the point (190, 274) the sheet covers x 196 to 216 and y 279 to 305.
    const QRectF doc(at.x() + 6, at.y() + 18 - 13, 20, 26);
    QPainterPath sheet;
    sheet.moveTo(doc.topLeft());
    sheet.lineTo(doc.right() - 6, doc.top());
    sheet.lineTo(doc.right(), doc.top() + 6);
    sheet.lineTo(doc.bottomRight());
    sheet.lineTo(doc.bottomLeft());
    sheet.closeSubpath();
    // The rounded rectangle gives the soft corners; intersecting it with the sheet cuts the top
    // right one off diagonally, 6 along each edge.
    painter.fillPath(continuousRect(doc, 3).intersected(sheet), paper);
    // The badge with the count.
    const QRectF badge(doc.right() - 8 + 8 - 8, doc.top() - 6 - 2, 16, 16);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xFF, 0x3B, 0x30));
    painter.drawEllipse(badge);
    painter.setPen(Qt::white);
    painter.setFont(designFont(10, QFont::Bold));
    painter.drawText(badge, Qt::AlignCenter, QStringLiteral("3"));
    painter.restore();
}

void MenuBarDropDemo::paintPointer(QPainter& painter, QPointF at) {
    painter.save();
    // The pointer, its tip at the point.
    QPainterPath pointer;
    // The outline is built from the tip, which lies at (x - 2, y - 8) from the animated point.
    // Changing this offset moves where every step appears to point, step 3's menu row included.
    const QPointF tip(at.x() - 3 + 1, at.y() - 2 - 6);
    pointer.moveTo(tip);
    pointer.lineTo(tip + QPointF(0, 15));
    pointer.lineTo(tip + QPointF(3.8, 11.4));
    pointer.lineTo(tip + QPointF(6.6, 17));
    pointer.lineTo(tip + QPointF(8.8, 16));
    pointer.lineTo(tip + QPointF(6.1, 10.6));
    pointer.lineTo(tip + QPointF(10.6, 10.6));
    pointer.closeSubpath();
    painter.setPen(QPen(Palette::canvas.resolve(this).lighter(), 1));
    painter.setBrush(Palette::ink.resolve(this));
    painter.drawPath(pointer);
    painter.restore();
}

// trayShown picks both the headline and the demo's script, so words and picture tell the same
// story. It is read only here; a tray that comes or goes later does not change a step already
// built.
DropStep::DropStep(bool trayShown, QWidget* parent) : QWidget(parent) {
    setObjectName("dropStep");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->addStretch(1);
    // Linux trays take no drops: the tray's menu opens the panel that does,
    // and so does the desktop entry's action of the same name.
    const OnboardingTexts::Headline headline =
        trayShown ? OnboardingTexts::Headline{"Drop from the tray",
                                              "Choose Drop files\u2026 in Tarnu's tray menu, then drag "
                                              "files onto the panel it opens."}
                  : OnboardingTexts::Headline{"Drop onto a panel",
                                              "Right-click Tarnu in your desktop's app menu and choose Drop "
                                              "files\u2026, then drag files onto the panel it opens."};
    layout->addWidget(stepHeadline(headline, 42), 0, Qt::AlignHCenter);
    demo_ = new MenuBarDropDemo(trayShown);
    layout->addWidget(demo_, 0, Qt::AlignHCenter);
    // Balances the stretch above the headline, keeping headline and demo vertically centred.
    layout->addStretch(1);
}

}  // namespace tarnu
