/*
 * Builds small interface surfaces: cards, group backgrounds, key caps, status capsules and
 * two-line headings, plus a slow opacity pulse. The card widgets put their content in a marginless
 * column, fill their own background in paintEvent, and leave the edge to a BorderOverlay and the
 * shadow to a graphics effect. Fill colours are resolved against the widget at paint time. The
 * pulse is an object owned by the widget it fades; it watches that widget's show and hide events
 * and takes its time from the shared ViewClock.
 */
#include "Tarnu/Design/Surfaces.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Metrics.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {
namespace m = metrics;

namespace {
// Layout margins and sizes take whole numbers, so a point value is rounded to the nearest one,
// halves away from zero: 2.5 gives 3.
int px(double points) { return static_cast<int>(std::lround(points)); }

// Building the layout on owner installs it there, and addWidget makes content a child of owner,
// which then deletes it.
QVBoxLayout* bareColumn(QWidget* owner, QWidget* content) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    return layout;
}
}  // namespace

void paintRaisedFill(QPainter& painter, const QRectF& rect, double radius, const QWidget* widget) {
    painter.fillPath(continuousRect(rect, radius), Palette::raised.resolve(widget));
}

// The widget takes ownership of the effect and holds one at a time, so a second call replaces the
// first shadow.
void addRaisedShadow(QWidget* widget) {
    widget->setGraphicsEffect(new PaletteShadow(Palette::shadow, 0.35, 6, {0, 3}, widget));
}

BorderOverlay::Look raisedBorder(double radius) {
    return {.radius = radius, .width = m::raisedBorder, .color = Palette::highlight, .gradientTo = Palette::hairline};
}

RaisedCard::RaisedCard(QWidget* content, double cornerRadius, QWidget* parent)
    : QWidget(parent), radius_(cornerRadius) {
    bareColumn(this, content);
    addRaisedShadow(this);
    new BorderOverlay(this, raisedBorder(radius_));
}

void RaisedCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    paintRaisedFill(painter, rect(), radius_, this);
}

GroupSurface::GroupSurface(QWidget* content, double radius, QWidget* parent) : QWidget(parent), radius_(radius) {
    bareColumn(this, content);
    // shadow_ is set before border_, because applyLook tests only border_ and then uses both.
    shadow_ = new PaletteShadow(Palette::shadow, 0, 1, {0, 0.5}, this);
    setGraphicsEffect(shadow_);
    border_ = new BorderOverlay(this, {.radius = radius_, .width = m::border, .color = Palette::hairline});
    applyLook();
}

double GroupSurface::effectiveRadius() const {
    // With the cap of 10, a radius of 16 is drawn as 10 while one of 8 stays 8.
    return settingsLook(this) ? std::min(radius_, m::settingsSurfaceRadius) : radius_;
}

// The settings look is inherited, so it is read again whenever the surface
// moves or is shown.
void GroupSurface::applyLook() {
    if (!border_) return;  // still being made
    shadow_->setFactor(settingsLook(this) ? 0.08 : 0);
    border_->setLook({.radius = effectiveRadius(), .width = m::border, .color = Palette::hairline});
    update();
}

bool GroupSurface::event(QEvent* event) {
    // A new parent or a changed property can switch the settings look on or off, and Polish comes
    // before the first show.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Polish ||
        event->type() == QEvent::DynamicPropertyChange)
        applyLook();
    return QWidget::event(event);
}

void GroupSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(continuousRect(rect(), effectiveRadius()), Palette::surface.resolve(this));
}

GroupSurface* groupSurface(QWidget* content, double radius) { return new GroupSurface(content, radius); }

QWidget* optionalGroupSurface(QWidget* content, bool on) {
    return on ? groupSurface(content, m::optionalSurfaceRadius) : content;
}

Headline::Headline(const QString& title, const QString& subtitle, double size, bool serif, QWidget* parent)
    : QWidget(parent) {
    // Letter spacing follows the size: at 20 points it is -0.24 for serif and -0.9 otherwise.
    const double tracking = size * (serif ? -0.012 : -0.045);
    setFont(designFont(size, serif ? QFont::Normal : QFont::Medium, serif ? FontDesign::serif : FontDesign::standard,
                       tracking));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    for (auto [text, color] : {std::pair{title, Palette::ink}, std::pair{subtitle, Palette::inkSecondary}}) {
        auto* line = new Text(text);
        line->setColor(color);
        line->setAlignment(Qt::AlignCenter);
        column->addWidget(line, 0, Qt::AlignHCenter);
    }
}

KeyChip::KeyChip(const QString& keys, QWidget* parent) : QWidget(parent) {
    auto* text = makeText(keys, m::keyChipFont, QFont::Medium, Palette::inkSecondary);
    text->setAlignment(Qt::AlignCenter);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(px(m::keyChipPadding), 0, px(m::keyChipPadding), 0);
    row->addWidget(text, 0, Qt::AlignCenter);
    // The minimum makes a short label square, while the fixed policy keeps the chip at its size
    // hint, so longer text widens it.
    setMinimumSize(px(m::keyChipSide), px(m::keyChipSide));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(keys);
}

void KeyChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(continuousRect(rect(), m::keyChipRadius), Palette::fill.resolve(this));
}

Breathing* Breathing::apply(QWidget* widget, bool active, double low) { return new Breathing(widget, active, low); }

Breathing::Breathing(QWidget* widget, bool active, double low)
    : QObject(widget), widget_(widget), active_(active), low_(low) {
    widget_->installEventFilter(this);
    // A widget already on screen sends no further Show event, so the pulse must begin here.
    if (widget_->isVisible()) start();
}

double Breathing::opacityAt(double elapsed, double low) {
    // phase counts finished halves and within runs from 0 to 1 inside the current one. With low
    // 0.4 and halves of 1.4 s, 0.7 s gives phase 0, within 0.5, eased 0.5 and opacity 0.7; 2.1 s
    // gives phase 1 and again 0.7, now rising.
    const double phase = std::floor(elapsed / m::breathingPhase);
    const double within = elapsed / m::breathingPhase - phase;
    // Ease in and out: slow at both ends of each half of the cycle.
    const double eased = within * within * (3 - 2 * within);
    const bool goingDown = static_cast<long long>(phase) % 2 == 0;
    return goingDown ? 1 + (low - 1) * eased : low + (1 - low) * eased;
}

void Breathing::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    // Stopping first clears since_ and the frames, so start begins afresh at full opacity or, when
    // inactive, just leaves it there.
    stop();
    if (widget_->isVisible()) start();
}

void Breathing::start() {
    // since_ stays empty here, so the next Show event comes back and reads reduce motion again.
    if (!active_ || reduceMotion()) {
        setDesignOpacity(widget_, 1);
        return;
    }
    since_ = ViewClock::shared()->now();
    ViewClock::shared()->startFrames(widget_);
    // UniqueConnection keeps a repeated start from making tick run twice for each frame.
    connect(ViewClock::shared(), &ViewClock::frame, this, &Breathing::tick, Qt::UniqueConnection);
    setDesignOpacity(widget_, 1);
}

void Breathing::stop() {
    since_.reset();
    ViewClock::shared()->stopFrames(widget_);
    disconnect(ViewClock::shared(), &ViewClock::frame, this, &Breathing::tick);
    setDesignOpacity(widget_, 1);
}

void Breathing::tick() {
    if (since_) setDesignOpacity(widget_, opacityAt(ViewClock::shared()->now() - *since_, low_));
}

bool Breathing::eventFilter(QObject* watched, QEvent* event) {
    // A Show that arrives while the pulse runs is ignored, which keeps its phase. Returning false
    // below lets the widget handle both events itself.
    if (event->type() == QEvent::Show && !since_) start();
    if (event->type() == QEvent::Hide) stop();
    return false;
}

AdaptiveColor Chip::inkOf(Tone tone) {
    switch (tone) {
        case Tone::good:
            return Palette::good;
        case Tone::warn:
            return Palette::warn;
        case Tone::accent:
            return Palette::accentInk;
        case Tone::neutral:
        case Tone::outline:
            break;
    }
    return Palette::inkSecondary;
}

std::optional<AdaptiveColor> Chip::fillOf(Tone tone) {
    switch (tone) {
        case Tone::neutral:
            return Palette::fill;
        case Tone::good:
            return Palette::goodSoft;
        case Tone::warn:
            return Palette::warnSoft;
        case Tone::accent:
            return Palette::accentSoft;
        case Tone::outline:
            break;
    }
    // No value means no fill; paintEvent then draws just the border for outline.
    return std::nullopt;
}

Chip::Chip(const QString& text, Tone tone, bool dot, bool pulse, QWidget* parent) : QWidget(parent), tone_(tone) {
    setFont(designFont(m::chipFont, QFont::Medium));
    setForeground(this, inkOf(tone));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(px(m::chipPadding), 0, px(m::chipPadding), 0);
    row->setSpacing(px(m::chipSpacing));
    if (dot) {
        dot_ = new FilledShape(inkOf(tone), FilledShape::Shape::circle);
        dot_->setFixedSize(px(m::chipDot), px(m::chipDot));
        Breathing::apply(dot_, pulse, m::chipDotLow);
        row->addWidget(dot_, 0, Qt::AlignVCenter);
    }
    row->addWidget(new Text(text), 0, Qt::AlignVCenter);
    setFixedHeight(px(m::chipHeight));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void Chip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    if (auto fill = fillOf(tone_)) painter.fillPath(capsule(rect()), fill->resolve(this));
    if (tone_ == Tone::outline)
        strokeInside(painter, rect(), height() / 2.0, m::hairline, Palette::hairline.resolve(this));
}

}  // namespace tarnu
