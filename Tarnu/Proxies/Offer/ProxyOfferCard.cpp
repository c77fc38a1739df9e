/*
 * Builds the offer card from a Content value and shows it in a floating window that fades. The
 * card stacks its header, headline, texts and buttons in one column, and its buttons call the
 * callbacks copied out of the Content. OfferPanel takes the card into its own layout and starts
 * fully transparent. Its fades share one set of fields: fadeTo records the start, the end and the
 * time, fadeLevel computes the opacity from them, and the view clock's frames apply it until the
 * target is reached and the follow-up runs.
 */
#include "Tarnu/Proxies/Offer/ProxyOfferCard.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "Tarnu/Design/Compositing.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/ElidedLine.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

namespace {

constexpr int padding = 22;

// The clip's frame (or the placeholder) with the "4K" badge in its corner.
class ClipFrame : public QWidget {
  public:
    explicit ClipFrame(std::optional<QImage> image) : image_(std::move(image)) {
        setObjectName(QStringLiteral("clipFrame"));
        setFixedSize(64, 40);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        const QRectF frame(rect());
        const QPainterPath shape = continuousRect(frame, 7);
        if (image_ && !image_->isNull()) {
            // Scaled to fill: the frame's box covered, the overflow cut.
            painter.save();
            painter.setClipPath(shape);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            // A 256 x 144 picture becomes about 71 x 40 here, so some 3.6 points are cut on the
            // left and on the right. An upright 144 x 256 one becomes 64 x 114 and loses its top
            // and bottom.
            const QSizeF size = QSizeF(image_->size()).scaled(frame.size(), Qt::KeepAspectRatioByExpanding);
            painter.drawImage(QRectF(frame.center() - QPointF(size.width() / 2, size.height() / 2), size), *image_);
            painter.restore();
        } else {
            painter.fillPath(shape, Palette::fill.resolve(this));
        }
        // Drawn after the picture, so the hairline stays visible over it, and before the badge.
        strokeInside(painter, frame, 7, 0.5, Palette::hairline.resolve(this));

        const QFont font = designFont(8.5, QFont::DemiBold);
        const QFontMetricsF metrics(font);
        const QString text = QString::fromUtf8(ProxyOfferCard::badge);
        // The badge is measured from its text, with 4 points spare on either side and 1.5 above
        // and below, so a change of text or font resizes it.
        const QSizeF badge(metrics.horizontalAdvance(text) + 8, metrics.height() + 3);
        const QRectF box(4, frame.height() - 4 - badge.height(), badge.width(), badge.height());
        painter.fillPath(capsule(box), QColor(0, 0, 0, 115));
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(box, Qt::AlignCenter, text);
    }

  private:
    std::optional<QImage> image_;
};

// Gives a widget its own gap below, since the column's spacing is 0 and the gaps differ from row
// to row. The box has no parent yet: it gets one, and with it an owner, when the caller adds it to
// the column.
QWidget* padded(QWidget* content, int bottom) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, bottom);
    layout->setSpacing(0);
    layout->addWidget(content);
    return box;
}

}  // namespace

// With 11 further clips this reads "IMG_7081.MOV and 11 more"; with zero or a negative count the
// name stands alone.
QString ProxyOfferCard::clipLine(const QString& clipName, int moreClips) {
    if (moreClips < 1) return clipName;
    return QStringLiteral("%1 and %2 more").arg(clipName).arg(moreClips);
}

QString ProxyOfferCard::driveLine(const QString& driveName, const QString& appName) {
    return driveName + QStringLiteral(" \u00b7 open in ") + appName;
}

// The sentence uses the short name: "DaVinci Resolve" becomes "Resolve edits with it". Names
// without that prefix pass through unchanged.
QString ProxyOfferCard::explanation(const QString& appName) {
    QString name = appName;
    name.remove(QStringLiteral("DaVinci "));
    return QStringLiteral("Tarnu keeps a light 1080p copy beside each clip. ") + name +
           QStringLiteral(" edits with it and exports from the original.");
}

ProxyOfferCard::ProxyOfferCard(Content content, QWidget* parent, std::optional<PanelLook> look)
    : PanelSurface(radius, true, parent, look) {
    setObjectName(QStringLiteral("proxyOfferCard"));
    setFixedWidth(cardWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(0);

    // Names are drawn as plain text on one line, cut with "…" when long.
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(12);
    headerRow->addWidget(new ClipFrame(content.thumbnail), 0, Qt::AlignVCenter);
    auto* labels = new QVBoxLayout;
    labels->setSpacing(2);
    auto* clip = new ElidedLine(clipLine(content.clipName, content.moreClips), 12.5, QFont::Medium, Palette::ink,
                                Qt::ElideRight);
    clip->setObjectName(QStringLiteral("clipLine"));
    auto* drive = new ElidedLine(driveLine(content.driveName, content.appName), 11.5, QFont::Normal,
                                 Palette::inkTertiary, Qt::ElideRight);
    drive->setObjectName(QStringLiteral("driveLine"));
    labels->addWidget(clip);
    labels->addWidget(drive);
    headerRow->addLayout(labels, 1);
    column->addWidget(padded(header, 18));

    auto* headline = new QWidget;
    auto* lines = new QVBoxLayout(headline);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(1);
    auto* top = makeText(QString::fromUtf8(headlineTop), 25, QFont::Normal, Palette::ink, FontDesign::serif, -0.3);
    top->setObjectName(QStringLiteral("headlineTop"));
    auto* bottom =
        makeText(QString::fromUtf8(headlineBottom), 25, QFont::Normal, Palette::inkSecondary, FontDesign::serif, -0.3);
    bottom->setObjectName(QStringLiteral("headlineBottom"));
    lines->addWidget(top);
    lines->addWidget(bottom);
    column->addWidget(padded(headline, 10));

    auto* explain =
        new StyledText(plainRuns(explanation(content.appName)), 13, QFont::Normal, Palette::inkSecondary, true);
    explain->setObjectName(QStringLiteral("explanation"));
    column->addWidget(padded(explain, 8));
    auto* cost =
        new StyledText(plainRuns(QString::fromUtf8(costNote)), 11.5, QFont::Normal, Palette::inkTertiary, true);
    cost->setObjectName(QStringLiteral("costNote"));
    column->addWidget(padded(cost, 20));

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(18);
    buttons->addStretch(1);
    dismiss_ = new QuietButton(QStringLiteral("Not now"));
    dismiss_->setObjectName(QStringLiteral("notNow"));
    dismiss_->setAccessibleName(QStringLiteral("Not now"));
    dismiss_->setShortcut(QKeySequence(Qt::Key_Escape));
    PillButton::Options options;
    options.compact = true;
    // This changes the hint alone; the Return shortcut below is set either way.
    if (content.showsKey) options.key = QStringLiteral("\u21b5");
    accept_ = new PillButton(QStringLiteral("Make proxies"), options);
    accept_->setObjectName(QStringLiteral("makeProxies"));
    accept_->setAccessibleName(QStringLiteral("Make proxies"));
    accept_->setShortcut(QKeySequence(Qt::Key_Return));
    buttons->addWidget(dismiss_, 0, Qt::AlignVCenter);
    buttons->addWidget(accept_, 0, Qt::AlignVCenter);
    column->addLayout(buttons);

    // The callback is copied into the connection, so it doesn't depend on `content`, which ends
    // with the constructor. An empty one is allowed and makes the click do nothing.
    connect(dismiss_, &QAbstractButton::clicked, this, [onDismiss = content.onDismiss] {
        if (onDismiss) onDismiss();
    });
    connect(accept_, &QAbstractButton::clicked, this, [onAccept = content.onAccept] {
        if (onAccept) onAccept();
    });
}

// The texts wrap, so the height depends on the width and is asked of the layout at the fixed card
// width.
QSize ProxyOfferCard::sizeHint() const { return {cardWidth, layout()->heightForWidth(cardWidth)}; }

OfferPanel::OfferPanel(ProxyOfferCard* card) : card_(card) {
    setObjectName(QStringLiteral("offerPanel"));
    // A tool window stays out of the task bar and the window switcher; the
    // person's editor keeps the focus until they click the card.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Clear only where a compositor shows what lies behind (Compositing.h).
    setWindowSurface(*this);
    setFocusPolicy(Qt::ClickFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    // Adding the card to the layout makes the panel its parent, so the card is destroyed with the
    // panel and card_ must not be deleted separately.
    layout->addWidget(card);
    // The window follows the layout's size hint, so it can't be resized by hand and grows with the
    // card.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Matches the initial fade fields, which are all 0, so a panel that has been shown stays
    // invisible until fadeIn.
    setWindowOpacity(0);
}

// The offsets allow for the panel's padding of 30: 18 - 30 puts the card 12 points in from the
// right, and -22 + 30 puts it 8 down. On an area 1920 wide, a panel 432 wide goes to x = 1506 and
// the card ends at 1908. A change of padding needs both numbers changed.
QPoint OfferPanel::placement(const QRect& available, const QSize& panel) {
    return {available.x() + available.width() - panel.width() + 18, available.y() - 22};
}

// Linear in time: 0.1 s into a fade-in of 0.25 s gives 0.4. Past the end it returns to_ itself
// rather than a computed value, and fadeTo's exact comparison relies on that.
double OfferPanel::fadeLevel() const {
    const double elapsed = ViewClock::shared()->now() - start_;
    if (duration_ <= 0 || elapsed >= duration_) return to_;
    return from_ + (to_ - from_) * std::clamp(elapsed / duration_, 0.0, 1.0);
}

void OfferPanel::fadeTo(double target, double seconds, std::function<void()> then) {
    auto* clock = ViewClock::shared();
    // The present level must be read before the other fields are overwritten. A fade-out begun at
    // 0.4 then carries on from 0.4 instead of jumping to 1.
    from_ = fadeLevel();
    to_ = target;
    start_ = clock->now();
    duration_ = seconds;
    // Ends a fade still under way. Its follow-up is dropped with the connection and never runs.
    disconnect(frames_);
    frames_ = connect(clock, &ViewClock::frame, this, [this, then = std::move(then)] {
        setWindowOpacity(fadeLevel());
        if (fadeLevel() != to_) return;
        // Disconnecting ends this slot's own captures: keep what runs next.
        const auto done = then;
        // The follow-up comes last because it may start another fade or destroy the panel. Run any
        // earlier, a new fade would have its connection and its frames stopped by these two lines.
        disconnect(frames_);
        ViewClock::shared()->stopFrames(this);
        if (done) done();
    });
    clock->startFrames(this);
}

void OfferPanel::fadeIn() { fadeTo(1, 0.25, {}); }

void OfferPanel::fadeOut(std::function<void()> then) { fadeTo(0, 0.18, std::move(then)); }

}  // namespace tarnu
