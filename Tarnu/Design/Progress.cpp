#include "Tarnu/Design/Progress.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Metrics.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Surfaces.h"

namespace tarnu {
namespace m = metrics;

ArcSpinner::ArcSpinner(double size, QWidget* parent) : QWidget(parent) {
    const int side = static_cast<int>(std::lround(size));
    setFixedSize(side, side);
    setAccessibleName(QStringLiteral("Working"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// The turn follows from the time since the first show: after 1.0 s with a 0.8 s turn, 0.2 s
// remain, a quarter turn or 90 degrees.
double ArcSpinner::angle() const {
    if (!since_) return 0;
    const double elapsed = ViewClock::shared()->now() - *since_;
    return std::fmod(elapsed, m::spinnerTurn) / m::spinnerTurn * 360.0;
}

void ArcSpinner::showEvent(QShowEvent*) {
    // The start is set once, so an arc hidden and shown again goes on as if it had kept turning.
    if (!since_) since_ = ViewClock::shared()->now();
    ViewClock::shared()->startFrames(this);
}

void ArcSpinner::hideEvent(QHideEvent*) { ViewClock::shared()->stopFrames(this); }

void ArcSpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    // Half the stroke lies outside the outline, so the outline is drawn in by that half to keep
    // the arc from being clipped.
    const QRectF r = QRectF(rect()).adjusted(m::spinnerStroke / 2, m::spinnerStroke / 2, -m::spinnerStroke / 2,
                                             -m::spinnerStroke / 2);
    painter.translate(r.center());
    painter.rotate(angle());
    painter.translate(-r.center());
    QPen pen(foreground(this).resolve(this), m::spinnerStroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Qt counts angles anticlockwise in sixteenths of a degree; the arc runs
    // clockwise from 0.12 to 0.82 of the outline.
    painter.drawArc(r, static_cast<int>(-0.12 * 360 * 16), static_cast<int>(-0.70 * 360 * 16));
}

BusyLabel::BusyLabel(QWidget* label, bool busy, ControlSize size, QWidget* parent)
    : QWidget(parent), label_(label), busy_(busy) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label_);
    // The spinner stays out of the layout, so it never changes the label's size; `resizeEvent`
    // centres it. An initial `busy` takes effect at the first show.
    spinner_ = new ArcSpinner(spinnerSide(size), this);
    spinner_->hide();
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

double BusyLabel::spinnerSide(ControlSize size) {
    return size == ControlSize::mini ? m::spinnerSideMini : m::spinnerSide;
}

void BusyLabel::setBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    // While hidden only the flag changes; `showEvent` calls `run`, which acts on the latest value.
    if (isVisible()) run();
}

// Runs when the label appears and again whenever `busy` changes; a new run
// cancels the wait of the one before.
void BusyLabel::run() {
    wait_.cancel();
    if (busy_) {
        // Work that ends within 0.15 s never shows the spinner, as the next `run` cancels this
        // wait.
        wait_ = ViewClock::shared()->after(m::busyDelay, this, [this] { setSpinning(true); });
    } else {
        setSpinning(false);
    }
}

void BusyLabel::setSpinning(bool spinning) {
    if (spinning == spinning_) return;
    spinning_ = spinning;
    auto* clock = ViewClock::shared();
    fade_.animateTo(spinning ? 1 : 0, clock->now(), Animation::unlessReduced(Animation::quick, reduceMotion()));
    // A change of direction in mid-fade finds the connection still there, and the unique flag
    // keeps it from being made twice. The direct call below applies the first values without
    // waiting for a frame, and disconnects at once if nothing moves.
    connect(clock, &ViewClock::frame, this, &BusyLabel::applyOpacities, Qt::UniqueConnection);
    applyOpacities();
}

void BusyLabel::applyOpacities() {
    const double now = ViewClock::shared()->now();
    const double fade = fade_.value(now);
    setDesignOpacity(label_, 1 - fade);
    setDesignOpacity(spinner_, fade);
    // On the way out the spinner stays visible until the fade reaches 0, then hides, which also
    // stops its frames.
    spinner_->setVisible(spinning_ || fade > 0);
    if (!fade_.moving(now)) disconnect(ViewClock::shared(), &ViewClock::frame, this, &BusyLabel::applyOpacities);
}

void BusyLabel::showEvent(QShowEvent*) { run(); }

void BusyLabel::hideEvent(QHideEvent*) { wait_.cancel(); }

void BusyLabel::resizeEvent(QResizeEvent*) {
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
}

// The overlay that paints the moving band. It watches its owner's events to keep the same size, to
// stay above children added later, and to start or stop frames as the owner is shown or hidden. It
// never consumes an event.
class Shimmer::Band : public QWidget {
  public:
    Band(Shimmer* owner, bool active) : QWidget(owner), owner_(owner), active_(active) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        owner->installEventFilter(this);
    }
    void setActive(bool active) {
        active_ = active;
        refreshFrames();
        update();
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) setGeometry(owner_->rect());
        if (event->type() == QEvent::ChildAdded) raise();
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide) refreshFrames();
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        if (!active_ || reduceMotion() || width() <= 0 || height() <= 0) return;
        const double dpr = devicePixelRatioF();
        QImage mask(size() * dpr, QImage::Format_ARGB32_Premultiplied);
        mask.setDevicePixelRatio(dpr);
        mask.fill(Qt::transparent);
        // The window background is left out, since it would fill the mask and the band would show
        // as a solid block.
        owner_->content()->render(&mask, QPoint(), QRegion(), QWidget::DrawChildren);
        // The band, then kept only where the content is drawn.
        QImage band(mask.size(), QImage::Format_ARGB32_Premultiplied);
        band.setDevicePixelRatio(dpr);
        band.fill(Qt::transparent);
        {
            QPainter painter(&band);
            const double leading = Shimmer::bandLeading(width(), ViewClock::shared()->now());
            QLinearGradient gradient(leading, 0, leading + m::shimmerBand, 0);
            const QColor ink = Palette::ink.resolve(this);
            gradient.setColorAt(0, withAlpha(ink, 0));
            gradient.setColorAt(0.5, ink);
            gradient.setColorAt(1, withAlpha(ink, 0));
            painter.fillRect(QRectF(leading, 0, m::shimmerBand, height()), gradient);
            // Scales the band's alpha by the mask's: full where the content is opaque, none where
            // it is empty.
            painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            painter.drawImage(QPointF(0, 0), mask);
        }
        QPainter painter(this);
        painter.setOpacity(effectiveOpacity(this));
        painter.drawImage(QPointF(0, 0), band);
    }

  private:
    void refreshFrames() {
        if (active_ && isVisible() && !reduceMotion())
            ViewClock::shared()->startFrames(this);
        else
            ViewClock::shared()->stopFrames(this);
    }
    Shimmer* owner_;
    bool active_;
};

Shimmer::Shimmer(QWidget* content, bool active, QWidget* parent) : QWidget(parent), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
    band_ = new Band(this, active);
}

void Shimmer::setActive(bool active) { band_->setActive(active); }

// One sweep and the rest after it: a width of 122 gives (122 + 28) / 75 + 0.15, or 2.15 s.
double Shimmer::period(double width) { return (width + m::shimmerBand) / m::shimmerSpeed + m::shimmerRest; }

// The band starts just outside the left edge and ends just past the right one. At width 122 it
// stands at -28 at 0 s and at 47 after 1 s; from 2 s the minimum holds it at 122, out of sight,
// until the period ends.
double Shimmer::bandLeading(double width, double seconds) {
    const double phase = std::fmod(seconds, period(width));
    return std::min(width + m::shimmerBand, phase * m::shimmerSpeed) - m::shimmerBand;
}

std::array<double, 2> PlaceholderRows::lineWidths(int index) {
    static constexpr std::array<std::array<double, 2>, 3> widths{{{150, 96}, {118, 132}, {170, 80}}};
    // The widths repeat every three rows, so row 3 looks like row 0. The index must not be
    // negative, or the cast would give a huge subscript.
    return widths[static_cast<std::size_t>(index % 3)];
}

// The rows themselves, drawn in the geometry of the list rows they stand in for.
class PlaceholderRows::Body : public QWidget {
  public:
    Body(int count, double rowHeight, bool tile) : count_(std::max(0, count)), rowHeight_(rowHeight), tile_(tile) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        // 170 is the widest line in `lineWidths`, so the longest row fits. With a tile the width
        // is 32 + 44 + 170 = 246.
        const double width = 2 * m::rowPadding + (tile_ ? m::rowTile + m::rowSpacing : 0) + 170;
        // Hairlines lie between rows only: three rows of 48 need 144 + 2 = 146. A count of zero
        // gives no height.
        const double height = count_ * rowHeight_ + std::max(0, count_ - 1) * m::hairline;
        return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        const QColor fill = Palette::fill.resolve(this), strong = Palette::fillStrong.resolve(this),
                     hairline = Palette::hairline.resolve(this);
        double top = 0;
        for (int i = 0; i < count_; ++i) {
            double x = m::rowPadding;
            const double middle = top + rowHeight_ / 2;
            if (tile_) {
                painter.fillPath(
                    continuousRect(QRectF(x, middle - m::rowTile / 2, m::rowTile, m::rowTile), m::rowTileRadius), fill);
                x += m::rowTile + m::rowSpacing;
            }
            const auto [first, second] = lineWidths(i);
            // Two capsules 9 and 7 high, 7 apart, centred on the row.
            const double linesTop = middle - (9 + 7 + 7) / 2.0;
            painter.fillPath(capsule(QRectF(x, linesTop, first, 9)), strong);
            painter.fillPath(capsule(QRectF(x, linesTop + 9 + 7, second, 7)), fill);
            top += rowHeight_;
            if (i + 1 < count_) {
                // With a tile the hairline starts at 60, which is 16 + 32 + 12, level with the
                // text lines.
                const double inset = tile_ ? m::rowInsetWithTile : m::rowPadding;
                painter.fillRect(QRectF(inset, top, width() - inset, m::hairline), hairline);
                top += m::hairline;
            }
        }
    }

  private:
    int count_;
    double rowHeight_;
    bool tile_;
};

PlaceholderRows::PlaceholderRows(int count, double rowHeight, bool tile, bool card, QWidget* parent) : QWidget(parent) {
    body_ = new Body(count, rowHeight, tile);
    breathing_ = Breathing::apply(body_, false, m::placeholderLow);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The rows breathe inside a steady card: the surface is outside the breathing.
    layout->addWidget(optionalGroupSurface(body_, card));
    // Fully transparent but still laid out, so the rows take their room during the delay and
    // nothing shifts when they fade in.
    setDesignOpacity(this, 0);
    setAccessibleName(QStringLiteral("Loading"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PlaceholderRows::showEvent(QShowEvent*) {
    // The delay and fade happen once; a later show leaves revealed rows as they are, and a wait
    // already running is not restarted.
    if (shown_ || wait_.pending()) return;
    wait_ = ViewClock::shared()->after(m::placeholderDelay, this, [this] {
        shown_ = true;
        auto* clock = ViewClock::shared();
        opacity_.animateTo(1, clock->now(), Animation::unlessReduced(Animation::quick, reduceMotion()));
        breathing_->setActive(true);
        connect(clock, &ViewClock::frame, this, &PlaceholderRows::applyOpacity, Qt::UniqueConnection);
        applyOpacity();
    });
}

void PlaceholderRows::applyOpacity() {
    const double now = ViewClock::shared()->now();
    setDesignOpacity(this, opacity_.value(now));
    if (!opacity_.moving(now)) disconnect(ViewClock::shared(), &ViewClock::frame, this, &PlaceholderRows::applyOpacity);
}

// Hiding before the delay is over drops the wait, so the next show starts a full one.
void PlaceholderRows::hideEvent(QHideEvent*) { wait_.cancel(); }

}  // namespace tarnu
