/*
 * Builds a window of numbered cards, each holding a small demo that loops through its states. One
 * time value drives them: the view adds 0.1 to it at every tick and passes it to each demo's
 * `setTime`, which asks the functions in `gallery` what state that time stands for. Those
 * functions keep no state, so a given time gives the same picture state in whatever order times
 * are set. The transitions between states run on a second time, that of ViewClock: Slot, RowsStack
 * and the checkmark hold AnimatedValues that a FrameLoop reads frame by frame. While a widget is
 * not visible, its state changes are applied without animation.
 */
#include "Tarnu/MotionGallery/MotionGallery.h"

#include <QFontMetricsF>
#include <QGraphicsEffect>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <functional>

#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Metrics.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/RollingText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Launcher/FileBar/FileBar.h"

namespace tarnu {

namespace gallery {

namespace {
// Position of `t` within its period. `std::fmod` keeps the sign of `t`, so a negative remainder is
// moved up by one period: -1 with a period of 3.4 gives 2.4.
double phase(double t, double period) {
    const double p = std::fmod(t, period);
    return p < 0 ? p + period : p;
}
}  // namespace

// Busy for 1.6 of every 3.4 seconds. At t = 5 the phase is 1.6, so the buttons are busy; at t = 3
// they are not.
bool buttonsBusy(double t) {
    const double p = phase(t, 3.4);
    return p >= 1 && p < 2.6;
}

// The placeholder stands for the first 2.4 seconds of every 5, and the list for the rest.
bool listLoaded(double t) { return phase(t, 5) > 2.4; }

double digitsProgress(double t) { return std::min(1.0, phase(t, 7) / 5.5); }

// Every row follows the same cycle, each 1.6 seconds ahead of the row before it, so rows leave and
// return one after another. At t = 2 rows 0 and 1 have phases 2 and 3.6 and are shown, while row 2
// has 5.2 and is hidden.
bool rowShown(int index, double t) { return phase(1.6 * index + t, 7) < 4.6; }

int shownRows(double t) {
    int count = 0;
    for (int i = 0; i < rowNames.size(); ++i) count += rowShown(i, t) ? 1 : 0;
    return count;
}

// With no row shown the count is left out rather than written as 0.
QString rowsHeading(double t) {
    const int count = shownRows(t);
    return count > 0 ? QStringLiteral("Uploading · %1").arg(count) : QStringLiteral("Uploading");
}

// Idle up to 1, making up to 1.9, copied up to 3.6, then idle again until the period ends at 4.5.
// The two ranges meet without overlapping, so both flags are never set together.
CopyState copyState(double t) {
    const double p = phase(t, 4.5);
    return {.making = p >= 1 && p < 1.9, .copied = p >= 1.9 && p < 3.6};
}

// Idle fills both ends of the period, before 1 and from 6 on, so the loop restarts without a
// visible change of state.
RestoreState restoreState(double t) {
    const double p = phase(t, 6.5);
    if (p >= 1 && p < 4.2) return RestoreState::restoring;
    if (p >= 4.2 && p < 6) return RestoreState::restored;
    return RestoreState::idle;
}

double restoreFraction(double t) { return std::min(1.0, (phase(t, 6.5) - 1) / 3); }

bool connecting(double t) { return phase(t, 6) < 3.5; }

}  // namespace gallery

namespace {
namespace m = metrics;

// The reduced motion setting is asked for at each call and not stored here, so every new
// transition goes by the setting at its start.
const Animation& snap() { return Animation::unlessReduced(Animation::snap, reduceMotion()); }
const Animation& quick() { return Animation::unlessReduced(Animation::quick, reduceMotion()); }

// Creating the layout with `owner` installs it there, so `owner` must not have a layout yet.
// Spacing and margins are set explicitly because Qt would otherwise take them from the desktop's
// style.
QHBoxLayout* hbox(QWidget* owner, int spacing, QMargins margins = {}) {
    auto* layout = new QHBoxLayout(owner);
    layout->setSpacing(spacing);
    layout->setContentsMargins(margins);
    return layout;
}

QVBoxLayout* vbox(QWidget* owner, int spacing, QMargins margins = {}) {
    auto* layout = new QVBoxLayout(owner);
    layout->setSpacing(spacing);
    layout->setContentsMargins(margins);
    return layout;
}

Text* caption(const QString& text) { return makeText(text, 11.5, QFont::Normal, Palette::inkTertiary); }

// A 32-point tile holding a symbol, as list rows show their kind.
QWidget* symbolTile(const QString& symbol, double size, bool medium) {
    auto* tile = new FilledShape(Palette::fill, FilledShape::Shape::rounded, m::rowTileRadius);
    tile->setFixedSize(static_cast<int>(m::rowTile), static_cast<int>(m::rowTile));
    hbox(tile, 0)->addWidget(new Symbol(symbol, size, medium, Palette::inkSecondary), 0, Qt::AlignCenter);
    return tile;
}

// A rectangle 1 point high, indented on the leading side.
QWidget* divider(int inset) {
    auto* holder = new QWidget();
    hbox(holder, 0, {inset, 0, 0, 0})->addWidget(new FilledShape(Palette::hairline, FilledShape::Shape::rectangle));
    holder->setFixedHeight(1);
    return holder;
}

// Draws a widget and its children scaled about their centre, for content
// that grows into its place.
class ScaleEffect : public QGraphicsEffect {
  public:
    using QGraphicsEffect::QGraphicsEffect;
    void setScale(double scale) {
        // `setScale` is called on every frame of a loop; an unchanged scale must not cause another
        // repaint.
        if (scale == scale_) return;
        scale_ = scale;
        // Qt keeps the effect's bounding rectangle, so it has to be told when `boundingRectFor`
        // would answer differently; otherwise the grown part would be cut off or left behind.
        updateBoundingRect();
        update();
    }
    // Only growth past full size needs more room: a width of 100 at scale 1.1 gets 5 more on each
    // side. A smaller picture stays inside the source's rectangle.
    QRectF boundingRectFor(const QRectF& rect) const override {
        if (scale_ <= 1) return rect;
        const double dx = rect.width() * (scale_ - 1) / 2, dy = rect.height() * (scale_ - 1) / 2;
        return rect.adjusted(-dx, -dy, dx, dy);
    }

  protected:
    void draw(QPainter* painter) override {
        // At full size the source draws itself directly, which keeps text sharp and saves the
        // detour through a pixmap.
        if (scale_ == 1) return drawSource(painter);
        QPoint offset;
        const QPixmap picture = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
        const QPointF centre = sourceBoundingRect(Qt::LogicalCoordinates).center();
        painter->save();
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        // Moving the centre to the origin, scaling and moving back keeps the centre in place: a
        // point 10 to its right lands 9 to its right at scale 0.9.
        painter->translate(centre);
        painter->scale(scale_, scale_);
        painter->translate(-centre);
        painter->drawPixmap(offset, picture);
        painter->restore();
    }

  private:
    double scale_ = 1;
};

// A place whose content is swapped as the state changes, with an opacity
// transition both ways: the content that leaves fades out where it was (as a
// picture, so that the widgets themselves are gone at once) while the new
// content fades in over it, and the place's size moves from the old
// content's to the new one's with the same animation. The first content is
// simply there, and so is any content given while the slot is not on screen.
class Slot : public QWidget {
  public:
    // fill: the content takes the full width, at the top. leading, trailing:
    // at its natural size against that edge, centred vertically.
    enum class Placement { fill, leading, trailing };
    explicit Slot(Placement placement) : placement_(placement) {
        loop_ = new FrameLoop(this, [this](double now) { return apply(now); });
    }

    // Shows `content` (taking it), animated with `animation`; the content
    // also grows from `fromScale` of its size when that is not 1.
    void replace(QWidget* content, const Animation& animation, double fromScale = 1) {
        // One reading of the clock serves all the values below, so fade, growth and size start and
        // run together.
        const double now = ViewClock::shared()->now();
        const bool animated = holder_ && isVisible();
        // Has to be read before the holder is replaced. In the middle of a transition this is the
        // size reached so far, so a second swap carries on from there instead of jumping.
        const QSize from = sizeHint();
        if (animated) {
            const double was = opacity_.value(now);
            // The picture is taken at full opacity and the opacity reached so far becomes the
            // start of its own fade. Without this step a half-faded content would be dimmed twice,
            // once in the picture and once when it is painted.
            setDesignOpacity(holder_, 1);
            Leaving leaving{picture(holder_), holder_->size(), AnimatedValue(was)};
            leaving.opacity.animateTo(0, now, animation);
            leaving_.push_back(std::move(leaving));
        }
        // Takes the old content and its effect along, so a caller that kept a pointer into the old
        // content must drop it before or at the swap. Deleting the null holder of the first call
        // does nothing.
        delete holder_;
        holder_ = new QWidget(this);
        vbox(holder_, 0)->addWidget(content);
        // A fresh value rather than a new target for the old one: the new content has to start
        // from nothing, whatever opacity the previous content had reached.
        opacity_ = AnimatedValue(animated ? 0 : 1);
        opacity_.animateTo(1, now, animation);
        growth_ = AnimatedValue(animated ? fromScale : 1);
        growth_.animateTo(1, now, animation);
        // The old effect belonged to the deleted holder. A new one is created only when there is
        // growth to draw, and it then stays with the holder, drawing directly once the scale is 1.
        scale_ = nullptr;
        if (growth_.moving(now)) holder_->setGraphicsEffect(scale_ = new ScaleEffect(holder_));
        // Qt does not show a child that is added to a parent already on screen, so the holder is
        // shown by hand. Its size hint is read after that.
        holder_->show();
        const QSize to = holder_->sizeHint();
        // Starts at the old size and not at the new one, so the surrounding layout sees no jump:
        // going from 120 to 80 wide, the slot still asks for 120 at first.
        width_ = AnimatedValue(animated ? from.width() : to.width());
        width_.animateTo(to.width(), now, animation);
        height_ = AnimatedValue(animated ? from.height() : to.height());
        height_.animateTo(to.height(), now, animation);
        updateGeometry();
        loop_->run();
    }

    QSize sizeHint() const override {
        if (!holder_) return {};
        const double now = ViewClock::shared()->now();
        // At rest the content's own size, which may change as it runs.
        if (!width_.moving(now) && !height_.moving(now)) return holder_->sizeHint();
        return {static_cast<int>(std::lround(width_.value(now))), static_cast<int>(std::lround(height_.value(now)))};
    }
    // The minimum follows the hint, so that a layout does not squeeze the slot below the size its
    // transition has reached.
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void resizeEvent(QResizeEvent*) override { apply(ViewClock::shared()->now()); }
    // A widget paints before its children, so the leaving pictures lie under the new content.
    void paintEvent(QPaintEvent*) override {
        // The pictures already hold the opacity of everything around them.
        QPainter painter(this);
        const double now = ViewClock::shared()->now();
        for (const auto& leaving : leaving_) {
            painter.setOpacity(leaving.opacity.value(now));
            painter.drawPixmap(placed(leaving.size).topLeft(), leaving.picture);
        }
    }

  private:
    // One content on its way out. It holds pixels and a size only, no widget, so several can fade
    // at once when swaps follow each other quickly.
    struct Leaving {
        QPixmap picture;
        QSize size;
        AnimatedValue opacity;
    };

    // What `widget` draws, on nothing: a plain grab would lay it on the window's background.
    static QPixmap picture(QWidget* widget) {
        const qreal ratio = widget->devicePixelRatioF();
        // The pixmap is sized in device pixels and then told its ratio: a widget of 100 × 40 on a
        // screen of ratio 2 gets 200 × 80 pixels and still draws as 100 × 40.
        QPixmap picture(widget->size() * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        widget->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        return picture;
    }

    // Where content of `size` lies in the slot, used for the current content and for the leaving
    // pictures alike. A trailing content 80 wide in a slot of 200 starts at 120, and as the slot's
    // width changes both kinds keep to the same edge.
    QRect placed(QSize size) const {
        if (placement_ == Placement::fill) return {0, 0, width(), size.height()};
        const int x = placement_ == Placement::leading ? 0 : width() - size.width();
        return {x, (height() - size.height()) / 2, size.width(), size.height()};
    }

    // Brings everything to its state at `now` and returns whether anything still moves, which is
    // what the frame loop goes by. It also runs on a resize, because the placing depends on the
    // slot's width and height.
    bool apply(double now) {
        std::erase_if(leaving_, [now](const Leaving& l) { return !l.opacity.moving(now); });
        const bool sizing = width_.moving(now) || height_.moving(now);
        // The extra call on the frame after the size has come to rest matters: from then on
        // `sizeHint` answers with the content's own size, and the layout must ask for it once
        // more.
        if (sizing || sizing_) updateGeometry();
        sizing_ = sizing;
        bool moving = sizing || !leaving_.empty();
        if (holder_) {
            QSize size = holder_->sizeHint();
            // Content that fills the width may wrap, so its height is taken for the width it
            // really gets instead of from its hint.
            if (placement_ == Placement::fill && holder_->hasHeightForWidth())
                size.setHeight(holder_->heightForWidth(width()));
            holder_->setGeometry(placed(size));
            setDesignOpacity(holder_, opacity_.value(now));
            if (scale_) scale_->setScale(growth_.value(now));
            moving = moving || opacity_.moving(now) || growth_.moving(now);
        }
        // The holder repaints by itself, but the leaving pictures are painted by the slot and need
        // this to fade.
        update();
        return moving;
    }

    Placement placement_;
    QWidget* holder_ = nullptr;
    // Owned by `holder_` and gone with it; null when the current content came in without growing.
    ScaleEffect* scale_ = nullptr;
    AnimatedValue opacity_{1};
    AnimatedValue growth_{1};
    AnimatedValue width_{0};
    AnimatedValue height_{0};
    bool sizing_ = false;  // the size moved at the last frame
    std::vector<Leaving> leaving_;
    FrameLoop* loop_;
};

// A heading over rows that come and go, with one animation for every change:
// a row that arrives fades in at its place, one that leaves fades out where
// it was, the rows that stay slide to their new places and the column's
// height springs to fit.
class RowsStack : public QWidget {
  public:
    static constexpr int padding = 8, spacing = 4, rowHeight = 44, headingInset = 12;

    // Takes the heading and the rows as children. The rows start as not shown with an opacity of
    // 0, so nothing but the heading appears until `setShown` is called.
    RowsStack(RollingText* heading, const std::vector<QWidget*>& rows) : heading_(heading) {
        heading_->setParent(this);
        for (auto* widget : rows) {
            widget->setParent(this);
            rows_.push_back({widget});
        }
        loop_ = new FrameLoop(this, [this](double now) { return apply(now); });
    }

    // `shown` is read by row index and must have an entry for each row given to the constructor.
    // Only shown rows are counted in `place`, so the column closes up over the hidden ones.
    void setShown(const std::vector<bool>& shown, const Animation& animation) {
        const double now = ViewClock::shared()->now();
        const bool animated = isVisible();
        int place = 0;
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            Row& row = rows_[i];
            const bool arriving = shown[i] && !row.shown;
            row.shown = shown[i];
            if (!row.shown) {
                // The row's top gets no new target and the row takes up no place, so it fades out
                // where it was while the rows below move up over it.
                row.opacity.animateTo(0, now, animated ? animation : Animation::immediate);
                continue;
            }
            const double top = rowTop(place++);
            if (arriving) {
                // An arriving row jumps to its place while it cannot be seen; sliding from where
                // it was last shown would carry it across the other rows.
                row.top.jumpTo(top);
                row.opacity.animateTo(1, now, animated ? animation : Animation::immediate);
            } else {
                row.top.animateTo(top, now, animated ? animation : Animation::immediate);
            }
        }
        // `rowTop(place)` is where one more row would start, so the last spacing is taken off and
        // the lower padding added. With a heading 20 high and three rows that is 176 - 4 + 8 =
        // 180.
        height_.animateTo(rowTop(place) - spacing + padding, now, animated ? animation : Animation::immediate);
        loop_->run();
    }

    QSize sizeHint() const override {
        int width = heading_->sizeHint().width() + 2 * headingInset;
        for (const Row& row : rows_) width = std::max(width, row.widget->sizeHint().width());
        // The height is the widget's present one, which `apply` keeps fixed to the animated value;
        // a hint computed from the rows would run ahead of the spring.
        return {width, this->height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void resizeEvent(QResizeEvent*) override { apply(ViewClock::shared()->now()); }

  private:
    struct Row {
        QWidget* widget;
        bool shown = false;
        AnimatedValue top{0};
        AnimatedValue opacity{0};
    };

    int headingHeight() const { return heading_->sizeHint().height(); }
    double rowTop(int place) const { return padding + headingHeight() + spacing + place * (rowHeight + spacing); }

    bool apply(double now) {
        heading_->setGeometry(headingInset, padding, std::max(0, width() - 2 * headingInset), headingHeight());
        bool moving = height_.moving(now);
        for (Row& row : rows_) {
            const double opacity = row.opacity.value(now);
            row.widget->setGeometry(0, static_cast<int>(std::lround(row.top.value(now))), width(), rowHeight);
            setDesignOpacity(row.widget, opacity);
            // A leaving row stays visible until its fade has reached 0, and is then really hidden
            // so that it no longer takes part in painting or input.
            row.widget->setVisible(row.shown || opacity > 0);
            moving = moving || row.top.moving(now) || row.opacity.moving(now);
        }
        const int height = static_cast<int>(std::lround(height_.value(now)));
        // Fixing the height makes the parent lay out again and the resize calls `apply` once more,
        // so the height is set only when it differs from the one already fixed.
        if (height != minimumHeight() || height != maximumHeight()) setFixedHeight(height);
        return moving;
    }

    RollingText* heading_;
    std::vector<Row> rows_;
    AnimatedValue height_{0};
    FrameLoop* loop_;
};

// Sets two ways of showing a busy button against each other on the same timing: the upper pair
// swaps the label for a spinner and changes width, the lower pair leaves the change to BusyLabel.
class ButtonsDemo : public GalleryDemo {
  public:
    ButtonsDemo() {
        auto* column = vbox(this, 16);
        column->addWidget(caption(QStringLiteral("Before: the label is swapped for a spinner")), 0, Qt::AlignLeft);
        auto* before = new QWidget();
        auto* beforeRow = hbox(before, 10);
        for (auto [text, pill] :
             {std::pair{QStringLiteral("Create workspace"), true}, std::pair{QStringLiteral("Connect"), false}}) {
            // Label and spinner share a row; only one is visible, so the button resizes.
            auto* label = new QWidget();
            auto* row = hbox(label, 0);
            auto* word = new Text(text);
            auto* spinner = new ArcSpinner(m::spinnerSide);
            spinner->hide();
            row->addWidget(word);
            row->addWidget(spinner);
            swaps_.push_back({word, spinner});
            // The cast gives both branches of the conditional one type; pointers to two different
            // button classes have no common one of their own.
            beforeRow->addWidget(pill ? static_cast<QWidget*>(new PillButton(label, {.compact = true}))
                                      : new TileButton(label, true));
        }
        beforeRow->addStretch();
        column->addWidget(before);
        column->addWidget(caption(QStringLiteral("After: BusyLabel")), 0, Qt::AlignLeft);
        auto* after = new QWidget();
        auto* afterRow = hbox(after, 10);
        busy_[0] = new BusyLabel(new Text(QStringLiteral("Create workspace")), false, ControlSize::small);
        busy_[1] = new BusyLabel(new Text(QStringLiteral("Connect")), false, ControlSize::small);
        afterRow->addWidget(new PillButton(busy_[0], {.compact = true}));
        afterRow->addWidget(new TileButton(busy_[1], true));
        afterRow->addStretch();
        column->addWidget(after);
        column->addStretch();
    }
    void setTime(double t) override {
        const bool busy = gallery::buttonsBusy(t);
        for (auto [word, spinner] : swaps_) {
            // Hidden widgets take no room in a layout, so the button shrinks to the spinner here
            // and widens again when the word returns.
            word->setVisible(!busy);
            spinner->setVisible(busy);
        }
        for (auto* label : busy_) label->setBusy(busy);
    }

  private:
    std::vector<std::pair<QWidget*, QWidget*>> swaps_;
    std::array<BusyLabel*, 2> busy_{};
};

// Swaps placeholder rows for a finished list in one Slot, so the fade and the change of height
// both come from there.
class LoadingDemo : public GalleryDemo {
  public:
    LoadingDemo() {
        auto* column = vbox(this, 0);
        slot_ = new Slot(Slot::Placement::fill);
        slot_->setObjectName(QStringLiteral("loadingSides"));
        column->addWidget(slot_);
        column->addStretch();
        // `loaded_` already starts as false, so `setTime(0)` would find nothing to change; the
        // first placeholder has to be put in here.
        show(false);
    }
    void setTime(double t) override {
        // Acts only when the state flips. Replacing the content at every tick would rebuild the
        // list and start the fade over each time.
        if (gallery::listLoaded(t) != loaded_) show(!loaded_);
    }
    bool loaded() const { return loaded_; }

  private:
    void show(bool loaded) {
        loaded_ = loaded;
        // The list from `realList` also has three rows 58 high, so the figures here and there
        // should be changed together if the swap is to keep its shape.
        slot_->replace(loaded ? realList() : new PlaceholderRows(3, 58, true, true), snap());
    }
    static QWidget* realList() {
        auto* list = new QWidget();
        auto* rows = vbox(list, 0);
        const QStringList names{"Brand guidelines.pdf", "Q3 cut v4.mov", "Budget.xlsx"};
        for (int i = 0; i < names.size(); ++i) {
            auto* row = new QWidget();
            auto* line = hbox(row, static_cast<int>(m::rowSpacing), {16, 0, 16, 0});
            line->addWidget(symbolTile(QStringLiteral("link"), 14, false));
            auto* texts = new QWidget();
            auto* stack = vbox(texts, 2);
            stack->addWidget(makeText(names[i], 14, QFont::Medium, Palette::ink));
            stack->addWidget(makeText(QStringLiteral("Created 3 Nov · Expires in %1 days").arg(6 - i), 12,
                                      QFont::Normal, Palette::inkSecondary));
            line->addWidget(texts);
            line->addStretch();
            row->setFixedHeight(58);
            rows->addWidget(row);
            // Dividers go between rows only, so none follows the third.
            if (i < 2) rows->addWidget(divider(static_cast<int>(m::rowInsetWithTile)));
        }
        return groupSurface(list, 16);
    }
    Slot* slot_;
    bool loaded_ = false;
};

class DigitsDemo : public GalleryDemo {
  public:
    DigitsDemo() {
        auto* outer = hbox(this, 0);
        auto* stack = new QWidget();
        auto* column = vbox(stack, 18);
        copy_ = new FileBar(FileBar::Phase::copying, 0, 14);
        upload_ = new FileBar(FileBar::Phase::uploading, 0, 14);
        // Both bars are aligned right in a column as wide as the wider one, so their right edges
        // line up although their widths may differ.
        column->addWidget(copy_, 0, Qt::AlignRight);
        column->addWidget(upload_, 0, Qt::AlignRight);
        outer->addWidget(stack, 0, Qt::AlignTop);
        outer->addStretch();
    }
    void setTime(double t) override {
        const double progress = gallery::digitsProgress(t);
        copy_->setFraction(progress);
        // The upload starts when the copy is a quarter done, and both reach 1 together: a progress
        // of 0.25 or less gives 0, 0.625 gives 0.5.
        upload_->setFraction(std::max(0.0, progress - 0.25) / 0.75);
    }

  private:
    FileBar* copy_;
    FileBar* upload_;
};

// Feeds one time into two displays: the heading's count and the rows in RowsStack both come from
// `gallery::rowShown`, so the number agrees with the rows that are shown or arriving.
class RowsDemo : public GalleryDemo {
  public:
    RowsDemo() {
        heading_ = new RollingText(QStringLiteral("Uploading"), designFont(15, QFont::Normal, FontDesign::serif),
                                   Palette::ink);
        heading_->setObjectName(QStringLiteral("rowsHeading"));
        std::vector<QWidget*> rows;
        for (const QString& name : gallery::rowNames) {
            auto* row = new QWidget();
            auto* line = hbox(row, static_cast<int>(m::rowSpacing), {12, 0, 12, 0});
            line->addWidget(symbolTile(QStringLiteral("arrow.up"), 13, true));
            line->addWidget(makeText(name, 14, QFont::Normal, Palette::ink));
            line->addStretch();
            rows.push_back(row);
        }
        stack_ = new RowsStack(heading_, rows);
        auto* card = new RaisedCard(stack_, 16);
        card->setObjectName(QStringLiteral("rowsCard"));
        auto* outer = vbox(this, 0);
        outer->addWidget(card);
        outer->addStretch();
        // Gives the rows their first state before the card is on screen, where RowsStack applies
        // it without animation.
        setTime(0);
    }
    void setTime(double t) override {
        // The digits roll and the rows fade with the same spring as the card's height.
        const Animation& animation = snap();
        heading_->setText(gallery::rowsHeading(t), animation);
        std::vector<bool> shown;
        // One entry for each name, in the order the rows were built, as `RowsStack::setShown`
        // needs it.
        for (int i = 0; i < gallery::rowNames.size(); ++i) shown.push_back(gallery::rowShown(i, t));
        stack_->setShown(shown, animation);
    }

  private:
    RollingText* heading_;
    RowsStack* stack_;
};

// The platform's bounce symbol effect on the design's spring: the symbol
// grows past its size and springs back, about an eighth too large at most.
const Animation symbolBounce{.kind = Animation::Kind::spring, .response = 0.3, .dampingFraction = 0.5};

// Plays the three stages of copying a link inside one button. The words are swapped by a Slot,
// while the checkmark stays one widget for the whole life of the demo and is faded and scaled by
// its own loop.
class CopyDemo : public GalleryDemo {
  public:
    CopyDemo() {
        auto* column = vbox(this, 14);
        column->addWidget(caption(QStringLiteral("Share sheet footer")), 0, Qt::AlignLeft);
        auto* footer = new QWidget();
        auto* row = hbox(footer, 16);
        row->addStretch();
        row->addWidget(new QuietButton(QStringLiteral("Cancel")));
        auto* label = new QWidget();
        auto* labelRow = hbox(label, 6);
        check_ = new QWidget();
        check_->setObjectName(QStringLiteral("copyCheckmark"));
        hbox(check_, 0)->addWidget(new Symbol(QStringLiteral("checkmark"), 12.5, true));
        bounce_ = new ScaleEffect(check_);
        check_->setGraphicsEffect(bounce_);
        // Hidden from the start, so the label's row keeps no gap for the checkmark before it first
        // appears.
        check_->hide();
        checkLoop_ = new FrameLoop(check_, [this](double now) { return applyCheck(now); });
        text_ = new Slot(Slot::Placement::leading);
        text_->replace(new Text(QStringLiteral("Copy link")), Animation::immediate);
        // The text breathes as a whole, old and new alike.
        auto* breathing = new QWidget();
        vbox(breathing, 0)->addWidget(text_);
        breathing_ = Breathing::apply(breathing, false, 0.55);
        labelRow->addWidget(check_);
        labelRow->addWidget(breathing);
        row->addWidget(new PillButton(label, {.key = QStringLiteral("↵"), .compact = true}));
        column->addWidget(footer);
        column->addStretch();
    }
    void setTime(double t) override {
        const auto state = gallery::copyState(t);
        // Most ticks change nothing. Going on would swap the words for equal ones and restart
        // their fade.
        if (state == state_) return;
        // Worked out from the old and the new state, so it has to come before `state_` is
        // overwritten. Going from idle to making sets neither flag and leaves the checkmark alone.
        const bool appearing = state.copied && !state_.copied, leaving = !state.copied && state_.copied;
        state_ = state;
        const double now = ViewClock::shared()->now();
        const bool animated = isVisible();
        if (appearing) {
            // The symbol's appear transition with the bounce: it fades in as it grows.
            checkOpacity_ = AnimatedValue(0);
            checkOpacity_.animateTo(1, now, animated ? quick() : Animation::immediate);
            // Starts from 0 at every appearance, since the last one left the scale at 1. The
            // spring passes 1 on its way, which is why ScaleEffect has to widen its bounding
            // rectangle.
            checkScale_ = AnimatedValue(0);
            checkScale_.animateTo(
                1, now, animated ? Animation::unlessReduced(symbolBounce, reduceMotion()) : Animation::immediate);
        } else if (leaving) {
            // Only the opacity moves on the way out; the checkmark fades at full size.
            checkOpacity_.animateTo(0, now, animated ? snap() : Animation::immediate);
        }
        checkLoop_->run();
        text_->replace(new Text(state.copied   ? QStringLiteral("Link copied")
                                : state.making ? QStringLiteral("Making link…")
                                               : QStringLiteral("Copy link")),
                       snap());
        breathing_->setActive(state.making && !state.copied);
    }

  private:
    // Frame step of the checkmark alone, returning whether its fade or its bounce still runs.
    bool applyCheck(double now) {
        const double opacity = checkOpacity_.value(now);
        setDesignOpacity(check_, opacity);
        bounce_->setScale(checkScale_.value(now));
        // Kept visible while it fades although the state has already changed; once the opacity is
        // 0 it is hidden and the words move into its place.
        check_->setVisible(state_.copied || opacity > 0);
        return checkOpacity_.moving(now) || checkScale_.moving(now);
    }

    QWidget* check_;
    ScaleEffect* bounce_;
    FrameLoop* checkLoop_;
    AnimatedValue checkOpacity_{0};
    AnimatedValue checkScale_{1};
    Slot* text_;
    Breathing* breathing_;
    gallery::CopyState state_;
};

// Shows two version rows, of which the lower one ends in a Slot that goes from buttons to a
// progress bar to a chip and back. The row's height is fixed, so only the width of the slot
// changes.
class RestoreDemo : public GalleryDemo {
  public:
    RestoreDemo() {
        auto* column = vbox(this, 0);
        // Returns the row with its layout, so that the caller can add a control behind the
        // stretch, at the trailing edge. `minimumGap` is the space that remains between texts and
        // control when the stretch has shrunk to nothing.
        auto version = [](const QString& title, const QString& subtitle, int minimumGap) {
            auto* row = new QWidget();
            auto* line = hbox(row, 12);
            auto* texts = new QWidget();
            auto* stack = vbox(texts, 2);
            stack->addWidget(makeText(title, 13.5, QFont::Medium, Palette::ink));
            stack->addWidget(makeText(subtitle, 12, QFont::Normal, Palette::inkSecondary));
            line->addWidget(texts);
            line->addSpacing(minimumGap);
            line->addStretch();
            row->setFixedHeight(58);
            return std::pair{row, line};
        };
        auto [current, currentLine] = version(QStringLiteral("Today, 14:02"), QStringLiteral("Current"), 12);
        currentLine->addWidget(new Chip(QStringLiteral("Current"), Chip::Tone::good));
        auto [earlier, earlierLine] = version(QStringLiteral("Yesterday, 18:40"), QStringLiteral("2.1 GB"), 0);
        action_ = new Slot(Slot::Placement::trailing);
        earlierLine->addWidget(action_);
        column->addWidget(current);
        column->addWidget(divider(0));
        column->addWidget(earlier);
        column->addStretch();
        // `state_` already starts as idle, so `setTime(0)` would not fill the slot; the buttons
        // are put in here.
        showState(gallery::RestoreState::idle, 0);
    }
    void setTime(double t) override {
        const auto state = gallery::restoreState(t);
        // The state comes first: `showState` sets or clears `bar_`, and the next line must see the
        // bar of the new state.
        if (state != state_) showState(state, t);
        if (bar_) bar_->setFraction(gallery::restoreFraction(t));
    }

  private:
    void showState(gallery::RestoreState state, double t) {
        state_ = state;
        // The bar belongs to the content that `replace` deletes below, so the pointer is cleared
        // before that and set again only for the restoring state.
        bar_ = nullptr;
        QWidget* content = nullptr;
        switch (state) {
            case gallery::RestoreState::idle: {
                content = new QWidget();
                auto* row = hbox(content, 8);
                row->addWidget(new QuietButton(QStringLiteral("Open a copy")));
                row->addWidget(new TileButton(QStringLiteral("Restore"), true));
                break;
            }
            case gallery::RestoreState::restoring:
                // Starts at the fraction of the current time and not at 0, so a jump into the
                // middle of restoring shows the right progress at once.
                content = bar_ = new FileBar(FileBar::Phase::uploading, gallery::restoreFraction(t), 14,
                                             QStringLiteral("Restoring"));
                break;
            case gallery::RestoreState::restored:
                content = new Chip(QStringLiteral("Restored"), Chip::Tone::good, true, false);
                break;
        }
        // The chip enters growing from nine tenths of its size as it fades in.
        action_->replace(content, snap(), state == gallery::RestoreState::restored ? 0.9 : 1);
    }
    Slot* action_;
    FileBar* bar_ = nullptr;
    gallery::RestoreState state_ = gallery::RestoreState::idle;
};

// Gathers the looks of waiting: two chips that no tick changes, and a row whose status text and
// button follow `gallery::connecting`.
class WaitingDemo : public GalleryDemo {
  public:
    WaitingDemo() {
        auto* column = vbox(this, 18);
        auto* chips = new QWidget();
        auto* chipRow = hbox(chips, 8);
        chipRow->addWidget(new Chip(QStringLiteral("Waiting for approval"), Chip::Tone::warn, true, true));
        chipRow->addWidget(new Chip(QStringLiteral("On"), Chip::Tone::good, true, false));
        chipRow->addStretch();
        column->addWidget(chips);

        auto* drive = new QWidget();
        auto* row = hbox(drive, 14);
        auto* tile = new FilledShape(Palette::solid, FilledShape::Shape::rounded, 11);
        tile->setFixedSize(40, 40);
        setForeground(tile, Palette::onSolid);
        hbox(tile, 0)->addWidget(new BracketMark(20), 0, Qt::AlignCenter);
        row->addWidget(tile);
        auto* texts = new QWidget();
        auto* stack = vbox(texts, 2);
        stack->addWidget(makeText(QStringLiteral("Footage"), 14, QFont::Medium, Palette::ink));
        status_ = makeText(QStringLiteral("Connecting…"), 12, QFont::Normal, Palette::inkSecondary);
        // Breathing and the busy label below both start switched on, which agrees with
        // `connecting(0)`, so the first `setTime` brings no change.
        breathing_ = Breathing::apply(status_, true, 0.5);
        stack->addWidget(status_);
        row->addWidget(texts);
        row->addStretch();
        busy_ = new BusyLabel(new Text(QStringLiteral("Connect")), true, ControlSize::small);
        row->addWidget(new PillButton(busy_, {.compact = true}));
        column->addWidget(drive);
        column->addStretch();
    }
    void setTime(double t) override {
        const bool on = gallery::connecting(t);
        status_->setText(on ? QStringLiteral("Connecting…") : QStringLiteral("Not connected"));
        // Switched together with the text, so that the line rests as soon as it says it is not
        // connected.
        breathing_->setActive(on);
        busy_->setBusy(on);
    }

  private:
    Text* status_;
    Breathing* breathing_;
    BusyLabel* busy_;
};

// A numbered card holding one demo, on a group surface of radius 20.
QWidget* card(int number, const QString& title, QWidget* demo) {
    auto* content = new QWidget();
    auto* column = vbox(content, 14, {18, 18, 18, 18});
    auto* header = new QWidget();
    auto* headerRow = hbox(header, 8);
    auto* disc = new FilledShape(Palette::fill, FilledShape::Shape::circle);
    disc->setFixedSize(20, 20);
    auto* digits = makeText(QString::number(number), 11, QFont::Medium, Palette::inkSecondary);
    digits->setAlignment(Qt::AlignCenter);
    hbox(disc, 0)->addWidget(digits, 0, Qt::AlignCenter);
    headerRow->addWidget(disc);
    headerRow->addWidget(makeText(title, 13.5, QFont::Medium, Palette::ink));
    headerRow->addStretch();
    column->addWidget(header);
    // Evens out the cards: a demo that needs less still takes 230, and the stretch below gives it
    // whatever height the card has left.
    demo->setMinimumHeight(230);
    column->addWidget(demo, 1);
    return groupSurface(content, 20);
}

}  // namespace

// Builds title and grid once; from then on the view only passes time to the demos. The demos
// become children of their cards, and `demos_` keeps plain pointers to them for `setTime`.
MotionGalleryView::MotionGalleryView(QWidget* parent) : QWidget(parent) {
    auto* column = vbox(this, 18, {28, 36, 28, 28});
    auto* title = makeText(QStringLiteral("Motion"), 28, QFont::Normal, Palette::ink, FontDesign::serif, -0.3);
    auto* titleRow = new QWidget();
    hbox(titleRow, 0, {4, 0, 0, 0})->addWidget(title);
    column->addWidget(titleRow, 0, Qt::AlignLeft);

    auto* grid = new QWidget();
    auto* cells = new QGridLayout(grid);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setSpacing(16);
    // The order here decides each card's number, its place in the grid and its position in
    // `cardTitles`.
    const std::vector<std::pair<QString, GalleryDemo*>> demos{
        {QStringLiteral("Buttons keep their width"), new ButtonsDemo()},
        {QStringLiteral("Lists load into their shape"), new LoadingDemo()},
        {QStringLiteral("Progress digits roll"), new DigitsDemo()},
        {QStringLiteral("Rows fade, the card springs"), new RowsDemo()},
        {QStringLiteral("Copy link confirms"), new CopyDemo()},
        {QStringLiteral("Restore uses the keycap bar"), new RestoreDemo()},
        {QStringLiteral("Waiting breathes"), new WaitingDemo()},
    };
    // Fills four columns row by row: index 5 becomes card 6 in the second row, second column.
    // Seven demos make a row of four and one of three.
    for (int i = 0; i < static_cast<int>(demos.size()); ++i) {
        titles_ << demos[i].first;
        demos_.push_back(demos[i].second);
        cells->addWidget(card(i + 1, demos[i].first, demos[i].second), i / 4, i % 4, Qt::AlignTop);
    }
    // Equal stretch keeps the columns equally wide as the window grows, whatever their cards would
    // like.
    for (int c = 0; c < 4; ++c) cells->setColumnStretch(c, 1);
    column->addWidget(grid);
    column->addStretch();
    // Below this size the scroll area scrolls instead of squeezing the cards further.
    setMinimumSize(1400, 640);
    setTime(0);
}

QStringList MotionGalleryView::cardTitles() const { return titles_; }

// Stores the time as well as passing it on, so after a call from outside the ticks continue from
// the time that was set.
void MotionGalleryView::setTime(double t) {
    t_ = t;
    for (auto* demo : demos_) demo->setTime(t_);
}

void MotionGalleryView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::canvas.resolve(this));
}

// The clock runs while the gallery is on screen: every 0.1 s, 0.1 more.
void MotionGalleryView::showEvent(QShowEvent*) {
    // A tick that is already waiting is left alone; a second chain beside it would make the
    // gallery run at double speed.
    if (!next_.pending()) next_ = ViewClock::shared()->after(0.1, this, [this] { tick(); });
}

// Only the waiting tick is dropped. `t_` stays, so the demos continue where they stopped when the
// gallery is shown again.
void MotionGalleryView::hideEvent(QHideEvent*) { next_.cancel(); }

// Adds a fixed step whatever time has really passed, so a late tick slows the demos down instead
// of skipping a state. Each tick orders the next one, which is why cancelling one ends the chain.
void MotionGalleryView::tick() {
    setTime(t_ + 0.1);
    next_ = ViewClock::shared()->after(0.1, this, [this] { tick(); });
}

namespace {
// The window under the translucent canvas: opaque, in the window's own look.
class GalleryWindow : public QWidget {
  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The look is asked for at each paint, so a repaint after a change of appearance uses the
        // right ground.
        painter.fillRect(rect(), appearanceOf(this) == Appearance::dark ? Qt::black : Qt::white);
    }
};
}  // namespace

// Keeps at most one gallery current: an earlier window is closed before the new one is built. The
// appearance is set before the content is created, and with both arguments given the light one is
// applied last.
QWidget* openMotionGallery(const QStringList& arguments) {
    // QPointer turns null when the window is destroyed by other means, so the check below never
    // touches a deleted widget.
    static QPointer<QWidget> window;
    if (window) {
        window->close();
        // Deletion waits for the event loop, so an event handler of the old window that is still
        // running can finish. The pointer is free for the new window right away.
        window->deleteLater();
    }
    window = new GalleryWindow();
    window->setWindowTitle(QStringLiteral("Motion"));
    if (arguments.contains(QStringLiteral("--dark"))) setAppearance(window, Appearance::dark);
    if (arguments.contains(QStringLiteral("--light"))) setAppearance(window, Appearance::light);
    auto* scroll = new QScrollArea();
    // Lets the gallery grow with the window; its own minimum size still holds and brings in
    // scrolling.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    // A bar that came and went with the height would change the width left for the four columns.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setWidget(new MotionGalleryView());
    // The scroll area fills its content with the desktop's window colour; the
    // translucent canvas must lie on the window's ground of its own look.
    scroll->widget()->setAutoFillBackground(false);
    vbox(window, 0)->addWidget(scroll);
    window->resize(1500, 720);
    // Centred in the part of the screen that panels leave free: an area of 1920 × 1080 at the
    // origin puts the 1500 × 720 window at 210, 180. Without a screen the position is left to the
    // platform.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

}  // namespace tarnu
