/*
 * Shows how much of a disk cache is used and lets the person empty it and set two size limits with
 * sliders. The sliders move over positions in sizeChoices, not over gigabytes, so reads and writes
 * convert between the two. A slider move goes from position to a setter on settings_; the other
 * way runs through refresh(), once at construction and on each changed signal. refresh() blocks
 * the sliders' signals while it moves them; otherwise showing a limit could overwrite it.
 */
#include "Tarnu/Settings/Window/CacheSettingsPane.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {
namespace {

int px(double points) { return static_cast<int>(std::lround(points)); }

// A slider over the seven size choices, drawn in the accent colour.
class ChoiceSlider : public QSlider {
  public:
    explicit ChoiceSlider(const QString& name) : QSlider(Qt::Horizontal) {
        setAccessibleName(name);
        setRange(0, static_cast<int>(CacheSettingsPane::sizeChoices.size()) - 1);
        setSingleStep(1);
        setPageStep(1);
        setTickPosition(QSlider::NoTicks);
        setFixedHeight(px(22));
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        const double knob = 18, track = 4;
        // The track is shortened by half a knob at each end so the knob stays inside the widget.
        // At width 218 it runs from 9 to 209, and position 3 of 0 to 6 gives the fraction 0.5 and
        // the knob's centre at 109.
        const double left = knob / 2, right = width() - knob / 2;
        const double mid = height() / 2.0;
        const double fraction = maximum() > minimum() ? double(value() - minimum()) / (maximum() - minimum()) : 0;
        const double x = left + (right - left) * fraction;
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::fill.resolve(this));
        painter.drawRoundedRect(QRectF(left, mid - track / 2, right - left, track), track / 2, track / 2);
        painter.setBrush(Palette::accent.resolve(this));
        painter.drawRoundedRect(QRectF(left, mid - track / 2, x - left, track), track / 2, track / 2);
        painter.setPen(QPen(Palette::fillStrong.resolve(this), 0.5));
        painter.setBrush(QColor(Qt::white));
        painter.drawEllipse(QPointF(x, mid), knob / 2 - 0.5, knob / 2 - 0.5);
    }
};

// Title, slider and note line up on the block's inset, so the row gives up
// its own.
Row* blockRow(const QString& title, const QString& detail, Text* trailing) {
    auto* row = new Row(title, detail, trailing);
    row->layout()->setContentsMargins(0, 0, 0, 0);
    return row;
}

QWidget* block(Row* row, QSlider* slider, Text* note) {
    auto* widget = new QWidget;
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(px(16), px(14), px(16), px(14));
    column->setSpacing(px(10));
    column->addWidget(row);
    column->addWidget(slider);
    if (note) column->addWidget(note);
    return widget;
}

// The design fonts' digits are all one width, so the figure does not shift
// as it changes.
Text* limitText() { return makeText({}, 13, QFont::Medium, Palette::ink); }

}  // namespace

CacheUsageBar::CacheUsageBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(px(6));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CacheUsageBar::setFraction(double fraction) {
    // clamp() would let NaN through, so a value that is not finite becomes 0, infinity included.
    fraction_ = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    update();
}

double CacheUsageBar::filledWidth() const {
    if (fraction_ <= 0) return 0;
    // Any use at all fills at least 6, the bar's own height, so a small amount shows as a full
    // dot, yet the fill stays within the bar. At width 300 a fraction of 0.01 would be 3 and
    // becomes 6; 0.5 gives 150.
    return std::min<double>(width(), std::max(6.0, fraction_ * width()));
}

void CacheUsageBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const double radius = height() / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::fill.resolve(this));
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
    if (const double filled = filledWidth(); filled > 0) {
        // The warning colour starts above nine tenths; exactly 0.9 keeps the normal ink.
        painter.setBrush((fraction_ > 0.9 ? Palette::warn : Palette::ink).resolve(this));
        painter.drawRoundedRect(QRectF(0, 0, filled, height()), radius, radius);
    }
}

std::int64_t CacheSettingsPane::wholeGigabytes(std::uint64_t bytes) {
    // Adding half a GiB before the integer division rounds to the nearest: 1.5 GiB becomes 2 and
    // 1.4 GiB becomes 1.
    return static_cast<std::int64_t>((bytes + 536870912ull) / 1073741824ull);
}

int CacheSettingsPane::cachePosition(std::uint64_t limitBytes) {
    const auto g = wholeGigabytes(limitBytes);
    // Only an exact match has a place here. 20 GiB gives position 4, while 30 GiB is no choice and
    // gives unplacedPosition, even though that is where 10 stands.
    auto found = std::find(sizeChoices.begin(), sizeChoices.end(), g);
    return found == sizeChoices.end() ? unplacedPosition : static_cast<int>(found - sizeChoices.begin());
}

int CacheSettingsPane::stagingPosition(int stagingGB) {
    // Unlike the cache limit, this value moves up to the next choice: 7 lands on 10 at position 3.
    // A value over 100 has no larger choice and gives unplacedPosition. The search relies on
    // sizeChoices being in ascending order.
    auto found = std::find_if(sizeChoices.begin(), sizeChoices.end(), [&](int choice) { return choice >= stagingGB; });
    return found == sizeChoices.end() ? unplacedPosition : static_cast<int>(found - sizeChoices.begin());
}

CacheSettingsPane::CacheSettingsPane(ComputerSettings& settings, QWidget* parent)
    : QWidget(parent), settings_(settings) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(px(20));

    // The usage card.
    auto* card = new QWidget;
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(px(16), px(16), px(16), px(16));
    cardColumn->setSpacing(px(12));
    auto* top = new QHBoxLayout;
    top->setSpacing(0);
    auto* figures = new QVBoxLayout;
    figures->setSpacing(px(4));
    figures->addWidget(makeText(QStringLiteral("On this computer"), 12, QFont::Normal, Palette::inkSecondary));
    auto* amounts = new QHBoxLayout;
    amounts->setSpacing(px(6));
    usage_ = makeText({}, 30, QFont::Normal, Palette::ink, FontDesign::serif, -0.4);
    limit_ = makeText({}, 14, QFont::Normal, Palette::inkTertiary);
    amounts->addWidget(usage_, 0, Qt::AlignBaseline);
    amounts->addWidget(limit_, 0, Qt::AlignBaseline);
    amounts->addStretch();
    figures->addLayout(amounts);
    top->addLayout(figures, 1);
    auto* freeButton = new TileButton(QStringLiteral("Free up space"), true);
    free_ = freeButton;
    connect(freeButton, &QAbstractButton::clicked, this, [this] { settings_.clearCache(); });
    top->addWidget(freeButton, 0, Qt::AlignBottom);
    cardColumn->addLayout(top);
    bar_ = new CacheUsageBar;
    cardColumn->addWidget(bar_);
    cardColumn->addWidget(
        makeText(QStringLiteral("Freeing space keeps every file on your drive. They download again when opened."), 12,
                 QFont::Normal, Palette::inkSecondary));
    column->addWidget(groupSurface(card, 16));

    auto* limits = new RowGroup;
    cacheText_ = limitText();
    cacheSlider_ = new ChoiceSlider(QStringLiteral("Space for recent files"));
    note_ = makeText(QStringLiteral("Takes effect next time the drive connects."), 11.5, QFont::Normal,
                     Palette::inkTertiary);
    limits->add(block(
        blockRow(QStringLiteral("Space for recent files"),
                 QStringLiteral("Parts of files you open, so they reopen instantly. The oldest go first."), cacheText_),
        cacheSlider_, note_));
    // A drag sends the positions it passes to settings_ at once, because QSlider tracks by
    // default. The clamp keeps the index inside sizeChoices.
    connect(cacheSlider_, &QSlider::valueChanged, this, [this](int position) {
        settings_.chooseCacheLimit(sizeChoices[std::clamp<std::size_t>(position, 0, sizeChoices.size() - 1)]);
    });
    stagingText_ = limitText();
    stagingSlider_ = new ChoiceSlider(QStringLiteral("Space for files waiting to upload"));
    limits->add(block(blockRow(QStringLiteral("Space for files waiting to upload"),
                               QStringLiteral("Copies pause when this fills, so your disk never does."), stagingText_),
                      stagingSlider_, nullptr));
    connect(stagingSlider_, &QSlider::valueChanged, this, [this](int position) {
        settings_.setStagingLimitGB(sizeChoices[std::clamp<std::size_t>(position, 0, sizeChoices.size() - 1)]);
    });
    column->addWidget(limits);
    column->addWidget(new Footnote(QStringLiteral("Files marked Keep on this computer stay when you free up space.")));

    connect(&settings_, &ComputerSettings::changed, this, &CacheSettingsPane::refresh);
    refresh();
}

void CacheSettingsPane::refresh() {
    const auto usage = settings_.cacheUsage();
    const auto limit = settings_.cacheLimitBytes();
    usage_->setText(QString::fromStdString(byteCountText(usage)));
    limit_->setText(QStringLiteral("of ") + QString::fromStdString(byteCountText(limit)));
    free_->setEnabled(usage > 0);
    // A limit of 0 is divided as 1, so with any usage the fraction is 1 or more and setFraction()
    // cuts it to a full bar; with no usage it is 0.
    bar_->setFraction(static_cast<double>(usage) / static_cast<double>(limit == 0 ? 1 : limit));
    // The text shows the limit itself, so it may differ from the choice under the knob: at 30 GiB
    // it reads "30 GB" with the slider on 10.
    cacheText_->setText(QString::number(wholeGigabytes(limit)) + QStringLiteral(" GB"));
    const int staging = settings_.stagingLimitGB();
    stagingText_->setText(QString::number(staging) + QStringLiteral(" GB"));
    // The blockers last to the end of the function. Without them a stored limit of 30 GiB, shown
    // at position 3, could fire valueChanged and be replaced by 10. The sliders still repaint, as
    // that does not depend on the signal.
    const QSignalBlocker a(cacheSlider_), b(stagingSlider_);
    cacheSlider_->setValue(cachePosition(limit));
    stagingSlider_->setValue(stagingPosition(staging));
    note_->setVisible(settings_.isMounted());
}

}  // namespace tarnu
