/*
 * Draws the design's buttons, text field and switch on top of standard Qt widgets. DesignButton
 * puts a label in a row and calls refresh() on press, release and enabled changes, where
 * subclasses turn the state into an opacity or, for the pill, also a scale. The pill and the
 * switch share one animation cycle: a state change sets a target and requests frames from the
 * shared ViewClock, then paintEvent() reads the value at the clock's time and stops the frames
 * once it has settled. Hit tests use the unscaled outline of the control.
 */
#include "Tarnu/Design/Controls.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>

#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/FieldInk.h"
#include "Tarnu/Design/Metrics.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {
namespace m = metrics;

namespace {

// Rounds design points to the whole pixels that layouts and fixed sizes take; halves go away from
// zero, so 12.5 becomes 13.
int px(double points) { return static_cast<int>(std::lround(points)); }

// The corners of the rectangle outside the curve do not take clicks.
bool inCapsule(const QWidget* widget, const QPoint& pos) { return capsule(widget->rect()).contains(pos); }

// The key hint inside a pill: a circle for one character, a capsule for more.
class KeyBadge : public QWidget {
  public:
    KeyBadge(const QString& key, bool compact) {
        auto* text = new Text(key);
        text->setFont(designFont(compact ? m::keyBadgeFontCompact : m::keyBadgeFont, QFont::Medium));
        text->setAlignment(Qt::AlignCenter);
        auto* layout = new QHBoxLayout(this);
        // Without padding a single character leaves the badge at its square minimum size, whose
        // capsule is a circle; a longer key such as "esc" gets padding and can widen it. The
        // length counts UTF-16 units, so a character outside the basic plane counts as two.
        const int padding = key.size() > 1 ? px(compact ? m::keyBadgePaddingCompact : m::keyBadgePadding) : 0;
        layout->setContentsMargins(padding, 0, padding, 0);
        layout->addWidget(text, 0, Qt::AlignCenter);
        const int side = px(compact ? m::keyBadgeCompact : m::keyBadge);
        setMinimumSize(side, side);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(capsule(rect()), withAlpha(Palette::onSolid.resolve(this), m::keyBadgeAlpha));
    }
};

}  // namespace

DesignButton::DesignButton(QWidget* label, QWidget* parent) : QAbstractButton(parent), label_(label) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(0);
    row_->addWidget(label_);
    // Otherwise a press on the label would go to the label's own event handling before the
    // button's.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The lambda makes a virtual call when the signal fires, by which time the subclass is built.
    // A call made directly in this constructor would reach only the empty base refresh(), so
    // subclasses that need a starting look call it themselves.
    connect(this, &QAbstractButton::pressed, this, [this] { refresh(); });
    connect(this, &QAbstractButton::released, this, [this] { refresh(); });
    // The name is read once, here; a label that is not a Text gets none from this constructor.
    if (auto* text = dynamic_cast<Text*>(label)) setAccessibleName(text->text());
}

void DesignButton::changeEvent(QEvent* event) {
    // Qt also sends this event when disabling or enabling an ancestor changes this button's state.
    if (event->type() == QEvent::EnabledChange) refresh();
    QAbstractButton::changeEvent(event);
}

PillButton::PillButton(QWidget* label, Options options, QWidget* parent)
    : DesignButton(label, parent), options_(std::move(options)) {
    const bool compact = options_.compact;
    // Set on the button, the font passes down to the label through Qt's font inheritance; the key
    // badge sets its own on its text.
    setFont(designFont(compact ? m::pillFontCompact : m::pillFont, QFont::Medium));
    setForeground(this, Palette::onSolid);
    row()->setSpacing(px(m::pillSpacing));
    const double leading = compact ? m::pillPaddingCompact : m::pillPadding;
    // Both sides are padded alike unless a badge ends the row, which has its own trailing
    // distance.
    double trailing = leading;
    if (options_.key) {
        badge_ = new KeyBadge(*options_.key, compact);
        row()->addWidget(badge_, 0, Qt::AlignVCenter);
        trailing = compact ? m::pillKeyTrailingCompact : m::pillKeyTrailing;
    }
    row()->setContentsMargins(px(leading), 0, px(trailing), 0);
    setFixedHeight(px(compact ? m::pillHeightCompact : m::pillHeight));
    refresh();
}

PillButton::PillButton(const QString& text, Options options, QWidget* parent)
    : PillButton(new Text(text), std::move(options), parent) {}

void PillButton::refresh() {
    auto* clock = ViewClock::shared();
    // The move starts from the scale at this moment, so a release halfway through the press turns
    // back without a jump.
    scale_.animateTo(isDown() ? m::pillPressedScale : 1.0, clock->now(), Animation::quick);
    // Frames are requested only while there is movement to show; paintEvent() ends them.
    if (scale_.moving(clock->now())) clock->startFrames(this);
    setDesignOpacity(this, isEnabled() ? 1.0 : m::pillDisabledOpacity);
    update();
}

void PillButton::paintEvent(QPaintEvent*) {
    auto* clock = ViewClock::shared();
    const double scale = scale_.value(clock->now());
    if (!scale_.moving(clock->now())) clock->stopFrames(this);
    QPainter painter(this);
    prepare(painter, this);
    const QPointF centre = QRectF(rect()).center();
    // Scales about the centre; without the two translations the pill would shrink towards its top
    // left corner. The transform belongs to this painter, so it does not reach the label and
    // badge, which are child widgets.
    painter.translate(centre);
    painter.scale(scale, scale);
    painter.translate(-centre);
    painter.fillPath(capsule(rect()), Palette::solid.resolve(this));
}

// Tests the full-size capsule, not the shrunken one, so a press near the edge does not slip off as
// the pill contracts.
bool PillButton::hitButton(const QPoint& pos) const { return inCapsule(this, pos); }

QuietButton::QuietButton(const QString& text, QWidget* parent) : DesignButton(new Text(text), parent) {
    setFont(designFont(m::quietFont, QFont::Medium));
    setForeground(this, Palette::inkSecondary);
}

void QuietButton::refresh() { setDesignOpacity(this, isDown() ? m::pressedOpacity : 1.0); }

IconButton::IconButton(const QString& glyph, double size, QWidget* parent)
    : DesignButton(new Text(glyph), parent), glyphSize_(m::iconGlyphScale * size) {
    setFont(designFont(glyphSize_, QFont::Medium));
    setForeground(this, Palette::inkSecondary);
    // The cast holds because this constructor made the label as a Text itself.
    static_cast<Text*>(label())->setAlignment(Qt::AlignCenter);
    // With an alignment the label keeps its preferred size and is centred, rather than stretched
    // over the square.
    row()->setAlignment(label(), Qt::AlignCenter);
    setFixedSize(px(size), px(size));
}

void IconButton::refresh() { setDesignOpacity(this, isDown() ? m::pressedOpacity : 1.0); }

void IconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(circle(rect()), Palette::fill.resolve(this));
}

bool IconButton::hitButton(const QPoint& pos) const { return circle(rect()).contains(pos); }

TileButton::TileButton(QWidget* label, bool compact, QWidget* parent) : DesignButton(label, parent), compact_(compact) {
    setForeground(this, Palette::ink);
    // These values last only until applyLook() below sets those of the actual look. The effect
    // must exist before that call, which returns early while shadow_ is null.
    shadow_ = new PaletteShadow(Palette::shadow, 0.35, 6, {0, 3}, this);
    setGraphicsEffect(shadow_);
    applyLook();
    refresh();
}

TileButton::TileButton(const QString& text, bool compact, QWidget* parent)
    : TileButton(new Text(text), compact, parent) {}

// The look depends on the settings look of where the tile sits, so it is
// chosen again whenever the tile moves or is shown.
void TileButton::applyLook() {
    if (!shadow_) return;  // still being made
    // Only a compact tile can take the settings look; a full-size one stays a capsule wherever it
    // sits. Painting and hit testing both read this flag, so they agree on the shape.
    settingsTile_ = compact_ && settingsLook(this);
    if (settingsTile_) {
        setFont(designFont(m::tileFontCompact, QFont::Medium));
        row()->setContentsMargins(px(m::tilePaddingSettings), 0, px(m::tilePaddingSettings), 0);
        setFixedHeight(px(m::tileHeightSettings));
        shadow_->setBlurRadius(1);
        shadow_->setOffset(0, 0.5);
        shadow_->setFactor(0.18);
    } else {
        setFont(designFont(compact_ ? m::tileFontCompact : m::tileFont, QFont::Medium));
        row()->setContentsMargins(px(m::tilePadding), 0, px(m::tilePadding), 0);
        setFixedHeight(px(compact_ ? m::tileHeightCompact : m::tileHeight));
        shadow_->setBlurRadius(12);
        shadow_->setOffset(0, 3);
        shadow_->setFactor(0.35);
    }
    update();
}

bool TileButton::event(QEvent* event) {
    // ParentChange covers a move to another parent, Polish the time before the first show, and
    // DynamicPropertyChange a property set on the tile itself.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Polish ||
        event->type() == QEvent::DynamicPropertyChange)
        applyLook();
    return DesignButton::event(event);
}

void TileButton::refresh() {
    // Disabled wins over pressed, so a tile disabled while held down looks disabled.
    const double opacity = !isEnabled() ? m::tileDisabledOpacity : isDown() ? m::tilePressedOpacity : 1.0;
    setDesignOpacity(this, opacity);
}

void TileButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const QRectF r = rect();
    if (settingsTile_) {
        painter.fillPath(continuousRect(r, m::tileRadiusSettings), Palette::raised.resolve(this));
        strokeInside(painter, r, m::tileRadiusSettings, m::border, Palette::fillStrong.resolve(this));
        return;
    }
    // The raised card look of half the height, so the tile reads as a capsule.
    const double radius = r.height() / 2;
    paintRaisedFill(painter, r, radius, this);
    QLinearGradient gradient(r.topLeft(), r.bottomLeft());
    gradient.setColorAt(0, Palette::highlight.resolve(this));
    gradient.setColorAt(1, Palette::hairline.resolve(this));
    strokeInside(painter, r, radius, m::raisedBorder, gradient);
}

bool TileButton::hitButton(const QPoint& pos) const {
    return settingsTile_ ? continuousRect(rect(), m::tileRadiusSettings).contains(pos) : inCapsule(this, pos);
}

namespace {
// The line edit inside a field: no frame, no background, ink text.
class FieldEdit : public QLineEdit {
  public:
    using QLineEdit::QLineEdit;

  protected:
    // The ink is brought up to date before the base class draws the text, at each paint.
    void paintEvent(QPaintEvent* event) override {
        followFieldInk(this);
        QLineEdit::paintEvent(event);
    }
};
}  // namespace

Field::Field(const QString& placeholder, QWidget* parent) : QWidget(parent) {
    edit_ = new FieldEdit();
    edit_->setFrame(false);
    edit_->setPlaceholderText(placeholder);
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    edit_->setFont(designFont(m::fieldFont, QFont::Normal));
    QPalette pal = edit_->palette();
    // A clear base lets the rounded fill painted by Field show through behind the text.
    pal.setColor(QPalette::Base, Qt::transparent);
    edit_->setPalette(pal);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(px(m::fieldPadding), 0, px(m::fieldPadding), 0);
    layout->addWidget(edit_);
    setFixedHeight(px(m::fieldHeight));
    // Giving the field focus puts the cursor in the line edit.
    setFocusProxy(edit_);
}

void Field::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(continuousRect(rect(), m::fieldRadius), Palette::fieldFill.resolve(this));
    strokeInside(painter, rect(), m::fieldRadius, m::border, Palette::fillStrong.resolve(this));
}

InkSwitch::InkSwitch(const QString& label, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setText(label);
    setAccessibleName(label);
    setFixedSize(sizeHint());
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        auto* clock = ViewClock::shared();
        // Only a change someone sees slides: a switch created (or changed
        // while hidden) in one position is drawn there at once, so opening
        // a pane does not show its switches sliding on.
        if (!drawn_) {
            position_.jumpTo(on ? 1 : 0);
            // A slide cut short by hiding may still have frames requested; the jump leaves nothing
            // for them to show.
            clock->stopFrames(this);
            update();
            return;
        }
        // With reduce motion on, the move is immediate; the frames requested next are stopped by
        // the first paint that finds the knob at rest.
        position_.animateTo(on ? 1 : 0, clock->now(), Animation::unlessReduced(Animation::snap, reduceMotion()));
        clock->startFrames(this);
        update();
    });
}

QSize InkSwitch::sizeHint() const { return {px(m::switchWidth), px(m::switchHeight)}; }

// The value is not clamped here, while paintEvent() limits it to 0 to 1 before drawing.
double InkSwitch::knobPosition() const { return position_.value(ViewClock::shared()->now()); }

void InkSwitch::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) setDesignOpacity(this, isEnabled() ? 1.0 : m::switchDisabledOpacity);
    QAbstractButton::changeEvent(event);
}

bool InkSwitch::hitButton(const QPoint& pos) const { return inCapsule(this, pos); }

void InkSwitch::hideEvent(QHideEvent* event) {
    // Until the next paint, a toggle counts as unseen and jumps to its end.
    drawn_ = false;
    QAbstractButton::hideEvent(event);
}

namespace {
// Blends each channel in a straight line, alpha included: 0 gives `a`, 1 gives `b`, and alphas of
// 0.2 and 1 at 0.5 give 0.6. Keep `t` within 0 to 1, or a channel may leave the range fromRgbF()
// accepts.
QColor mix(const QColor& a, const QColor& b, double t) {
    auto lerp = [t](double x, double y) { return x + (y - x) * t; };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()), lerp(a.blueF(), b.blueF()),
                            lerp(a.alphaF(), b.alphaF()));
}
}  // namespace

void InkSwitch::paintEvent(QPaintEvent*) {
    auto* clock = ViewClock::shared();
    // One clamped value drives the track colour, knob place and knob colour, so they change
    // together and the knob stays inside the track.
    const double t = std::clamp(position_.value(clock->now()), 0.0, 1.0);
    if (!position_.moving(clock->now())) clock->stopFrames(this);
    // From here on the position has been seen, so the next toggle slides.
    drawn_ = true;
    QPainter painter(this);
    prepare(painter, this);
    const QRectF track = rect();
    painter.fillPath(capsule(track), mix(Palette::fillStrong.resolve(this), Palette::solid.resolve(this), t));
    strokeInside(painter, track, track.height() / 2, m::hairline, Palette::hairline.resolve(this));

    // The knob's off colour is a one-off of this control, made for each draw.
    const AdaptiveColor knobOff = Palette::adaptive(0xFFFFFF, 1, 0xD9DEE8, 1);
    // What is left of the width after the knob and an inset at both ends. If the track were 36
    // wide, the knob 16 and the inset 2, the travel would be 16 and the knob's right edge would
    // stop at 34.
    const double travel = m::switchWidth - m::switchKnob - 2 * m::switchKnobInset;
    const QRectF knob(m::switchKnobInset + travel * t, m::switchKnobInset, m::switchKnob, m::switchKnob);
    // A soft shadow half a point below the knob, inside the track.
    for (int ring = 2; ring >= 1; --ring) {
        // The wider ring comes first: it extends 1 point around the knob at strength 0.175, then
        // the inner one 0.5 points at 0.35. Their overlap darkens towards the knob, which is
        // painted last and covers the middle.
        const QRectF shade = knob.translated(0, 0.5).adjusted(-ring * 0.5, -ring * 0.5, ring * 0.5, ring * 0.5);
        painter.fillPath(circle(shade), withAlpha(Palette::shadow.resolve(this), 0.35 / ring));
    }
    painter.fillPath(circle(knob), mix(knobOff.resolve(this), Palette::onSolid.resolve(this), t));
}

}  // namespace tarnu
