/*
 * Builds the share card once in the constructor, then keeps it in step with ShareSheetModel. User
 * input goes to the model's setters, and the model's changed signal comes back to refresh, which
 * rewrites the widgets from the model whatever field changed. After that refresh measures the
 * content, and animateHeight decides whether the card eases or jumps to the new height. The view
 * clock's frames drive tick, which applies the card height and the button label's fade until both
 * are at rest. The model is held by reference, so it has to outlive the view.
 */
#include "Tarnu/Share/ShareSheetView.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cmath>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/PanelSurface.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Store/LabelBackfill.h"

namespace tarnu {
namespace {

constexpr double cardRadius = 24;
// The view is 480 wide, so the card gets 480 - 2 * 40 = 400, and the padding inside it leaves 400
// - 2 * 20 = 360 for the content.
constexpr int margin = 40;
constexpr int padding = 20;

// The header's 40-point tile with the "doc" or the "folder" symbol.
class KindTile : public QWidget {
  public:
    // Both symbols sit in the one layout. A hidden widget takes no room there, so whichever symbol
    // is shown lands in the centre of the tile.
    explicit KindTile(QWidget* parent) : QWidget(parent) {
        setFixedSize(40, 40);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        doc_ = new Symbol(QStringLiteral("doc"), 16, false, Palette::inkSecondary, this);
        folder_ = new Symbol(QStringLiteral("folder"), 16, false, Palette::inkSecondary, this);
        layout->addWidget(doc_, 0, Qt::AlignCenter);
        layout->addWidget(folder_, 0, Qt::AlignCenter);
        folder_->hide();
    }
    void setFolder(bool folder) {
        doc_->setVisible(!folder);
        folder_->setVisible(folder);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(QRectF(rect()), 11), Palette::fill.resolve(this));
    }

  private:
    Symbol* doc_;
    Symbol* folder_;
};

// The colour is resolved once and stored in the label's palette, so it does not follow a later
// change of appearance by itself. That is why refresh calls this again for the refusal and the
// error.
void recolour(QLabel* label, AdaptiveColor color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color.resolve(label));
    label->setPalette(palette);
}

// A wrapping line of text in one of the palette's colours.
QLabel* wrappingText(double size, AdaptiveColor color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);  // refusals and errors come from the service
    label->setWordWrap(true);
    label->setFont(designFont(size, QFont::Normal));
    recolour(label, color);
    return label;
}

QWidget* separator(QWidget* parent) {
    class Line : public QWidget {
      public:
        using QWidget::QWidget;

      protected:
        void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Palette::hairline.resolve(this)); }
    };
    auto* line = new Line(parent);
    line->setFixedHeight(1);
    return line;
}

// Adding the control to the row's layout makes it a child of the row, whatever parent it was
// created with. The fixed 44-point height keeps the rows even although the controls differ in
// size.
QWidget* optionRow(const QString& label, QWidget* control, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setFixedHeight(44);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(makeText(label, 13.5, QFont::Normal, Palette::ink));
    layout->addStretch(1);
    layout->addWidget(control);
    return row;
}

// The month case leaves the switch to reach the final return, so a value outside the enum would
// also read as 30 days.
QString expiryLabel(ShareExpiry expiry) {
    switch (expiry) {
        case ShareExpiry::day:
            return QStringLiteral("1 day");
        case ShareExpiry::week:
            return QStringLiteral("7 days");
        case ShareExpiry::month:
            break;
    }
    return QStringLiteral("30 days");
}

}  // namespace

// The count uses the locale's digit grouping, so 1234 files read "1,234 files" in US English. A
// total of zero gets its own text and never reaches formatBytes.
QString ShareSheetView::summary(const ShareBuilder::Selection& selection) {
    std::uint64_t total = 0;
    for (const auto& file : selection.files) total += file.entry.size;
    const QString count = selection.files.size() == 1
                              ? QStringLiteral("1 file")
                              : QLocale().toString(static_cast<qulonglong>(selection.files.size())) + " files";
    const QString size =
        total == 0 ? QStringLiteral("0 bytes") : QString::fromStdString(LabelBackfill::formatBytes(total));
    return count + QStringLiteral(" \u00B7 ") + size;
}

// The number is written without grouping: 1 gives "1 download", 10 gives "10 downloads" and 1000
// gives "1000 downloads".
QString ShareSheetView::limitText(std::int64_t limit) {
    return limit == 1 ? QStringLiteral("1 download") : QString::number(limit) + " downloads";
}

// Order matters here: widgets get their ranges and items first, then the signals are connected,
// and the first refresh fills in the model's values last.
ShareSheetView::ShareSheetView(ShareSheetModel& model, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), model_(model), onDone_(std::move(onDone)) {
    setFixedSize(width, height);
    setAttribute(Qt::WA_TranslucentBackground);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margin, margin, margin, margin);
    card_ = new QWidget(this);
    card_->setFixedWidth(width - 2 * margin);
    outer->addWidget(card_, 0, Qt::AlignTop | Qt::AlignLeft);
    outer->addStretch(1);
    // The content is a child of the card but in no layout of the card's. The card can therefore be
    // shorter than its content while easing, without squeezing the rows.
    inner_ = new QWidget(card_);
    // With the width fixed, adjustSize can work out the height that the wrapped refusal and error
    // lines need.
    inner_->setFixedWidth(width - 2 * margin);
    // Layout requests raised inside the content arrive at inner_, and eventFilter uses them to
    // correct the card's height.
    inner_->installEventFilter(this);

    auto* column = new QVBoxLayout(inner_);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(18);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* tile = new KindTile(card_);
    header->addWidget(tile);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    title_ = makeText({}, 15, QFont::Medium, Palette::ink);
    summary_ = makeText({}, 12, QFont::Normal, Palette::inkSecondary);
    lines->addWidget(title_);
    lines->addWidget(summary_);
    header->addLayout(lines);
    header->addStretch(1);
    column->addLayout(header);

    // Body: the refusal, or the options.
    refusal_ = wrappingText(13, Palette::inkSecondary, card_);
    column->addWidget(refusal_);
    options_ = new QWidget(card_);
    auto* body = new QVBoxLayout(options_);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    expiry_ = new QComboBox(options_);
    // The raw enum value travels as item data, so reading a choice and finding the current one do
    // not depend on the order of the items.
    for (auto expiry : allShareExpiries) expiry_->addItem(expiryLabel(expiry), static_cast<qlonglong>(expiry));
    expiry_->setAccessibleName(QStringLiteral("Expires"));
    body->addWidget(optionRow(QStringLiteral("Expires"), expiry_, options_));
    body->addWidget(separator(options_));
    passwordSwitch_ = new InkSwitch(QStringLiteral("Password"), options_);
    passwordSwitch_->setCheckable(true);
    body->addWidget(optionRow(QStringLiteral("Password"), passwordSwitch_, options_));
    passwordBox_ = new QWidget(options_);
    auto* passwordColumn = new QVBoxLayout(passwordBox_);
    passwordColumn->setContentsMargins(0, 0, 0, 10);
    passwordColumn->setSpacing(6);
    passwordField_ = new Field(QStringLiteral("Password"), passwordBox_);
    passwordField_->edit()->setEchoMode(QLineEdit::Password);
    passwordColumn->addWidget(passwordField_);
    passwordColumn->addWidget(
        makeText(QStringLiteral("Send the password separately."), 11.5, QFont::Normal, Palette::inkTertiary));
    body->addWidget(passwordBox_);
    body->addWidget(separator(options_));
    limitSwitch_ = new InkSwitch(QStringLiteral("Download limit"), options_);
    limitSwitch_->setCheckable(true);
    body->addWidget(optionRow(QStringLiteral("Download limit"), limitSwitch_, options_));
    limitBox_ = new QWidget(options_);
    auto* limitRow = new QHBoxLayout(limitBox_);
    limitRow->setContentsMargins(0, 0, 0, 10);
    limitLabel_ = makeText({}, 13, QFont::Normal, Palette::inkSecondary);
    limitRow->addWidget(limitLabel_);
    limitRow->addStretch(1);
    limitStepper_ = new QSpinBox(limitBox_);
    // The range is set before valueChanged is connected. A new spin box holds 0, so this moves it
    // to 1, and with the connection already made that 1 would replace the model's default limit of
    // 10.
    limitStepper_->setRange(1, 1000);
    limitStepper_->setAccessibleName(QStringLiteral("Download limit"));
    limitRow->addWidget(limitStepper_);
    body->addWidget(limitBox_);
    column->addWidget(options_);

    error_ = wrappingText(12, Palette::warn, card_);
    column->addWidget(error_);

    // Footer.
    auto* footer = new QHBoxLayout;
    footer->setSpacing(16);
    footer->addStretch(1);
    close_ = new QuietButton(QStringLiteral("Cancel"), card_);
    footer->addWidget(close_);
    // Mark and text share one row widget, which serves as the button's label. The cross-fade can
    // then dim both together, while the breathing acts on the text alone.
    primaryRow_ = new QWidget;
    auto* labelRow = new QHBoxLayout(primaryRow_);
    labelRow->setContentsMargins(0, 0, 0, 0);
    labelRow->setSpacing(6);
    check_ = new Symbol(QStringLiteral("checkmark"), 13, true, std::nullopt, primaryRow_);
    check_->hide();
    labelRow->addWidget(check_);
    primaryLabel_ = makeText(QStringLiteral("Copy link"), 13, QFont::Medium);
    labelRow->addWidget(primaryLabel_);
    breathing_ = Breathing::apply(primaryLabel_, false, 0.55);
    primary_ = new PillButton(primaryRow_, {QStringLiteral("\u21B5"), true}, card_);
    footer->addWidget(primary_);
    column->addLayout(footer);

    // The activated signal comes from the user's choice only, so setCurrentIndex in refresh does
    // not echo back into the model. A raw value that matches no expiry is ignored.
    connect(expiry_, &QComboBox::activated, this, [this](int index) {
        if (auto expiry = shareExpiryFromRaw(expiry_->itemData(index).toLongLong())) model_.setExpiry(*expiry);
    });
    // The model is told first, so that its changed signal can show the password box before the
    // field inside asks for focus. The toggled signal also fires when refresh flips the switch,
    // and then hands the model the value it already has.
    connect(passwordSwitch_, &QAbstractButton::toggled, this, [this](bool on) {
        model_.setUsePassword(on);
        if (on) passwordField_->edit()->setFocus();
    });
    // The textEdited signal is not sent for setText, so filling the field from the model does not
    // write it back.
    connect(passwordField_->edit(), &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setPassword(text.toStdString()); });
    connect(limitSwitch_, &QAbstractButton::toggled, this, [this](bool on) { model_.setUseLimit(on); });
    connect(limitStepper_, &QSpinBox::valueChanged, this, [this](int value) { model_.setLimit(value); });
    connect(close_, &QAbstractButton::clicked, this, [this] {
        if (onDone_) onDone_();
    });
    connect(primary_, &QAbstractButton::clicked, this, [this] { model_.make(); });
    // Being a child widget, the tile lives as long as the view, and the connection ends with the
    // view, so the captured pointer stays valid. A first path such as "photos/a.jpg" gives the
    // folder symbol, while "a.jpg" gives the document.
    connect(&model_, &ShareSheetModel::changed, this, [this, tile] {
        const auto& selection = model_.selection();
        tile->setFolder(selection && !selection->files.empty() &&
                        selection->files.front().path.find('/') != std::string::npos);
        refresh();
    });
    // Frames reach the view through a receiver of its own: stopping the
    // view's repaints cuts every frame connection made to the view itself.
    connect(ViewClock::shared(), &ViewClock::frame, new QObject(this), [this] { tick(); });
    tile->setFolder(false);
    // Taking the switches' starting state before the first refresh keeps animateHeight from seeing
    // a flip, so a sheet that opens with a password already on does not ease.
    lastUsePassword_ = model_.usePassword();
    lastUseLimit_ = model_.useLimit();
    refresh();
    cardHeight_.jumpTo(inner_->height());
    tick();
}

// Can be called at any time and as often as wanted: the parts that should happen once per change,
// the label's fade and the height's easing, compare with remembered values first.
void ShareSheetView::refresh() {
    const auto& selection = model_.selection();
    const bool refused = model_.refusal().has_value();
    title_->setText(selection ? QString::fromStdString(selection->title) : QStringLiteral("Share link"));
    summary_->setVisible(selection.has_value());
    summary_->setText(selection ? summary(*selection) : QString());
    refusal_->setVisible(refused);
    refusal_->setText(QString::fromStdString(model_.refusal().value_or("")));
    recolour(refusal_, Palette::inkSecondary);
    options_->setVisible(!refused);
    expiry_->setCurrentIndex(expiry_->findData(static_cast<qlonglong>(model_.expiry())));
    passwordSwitch_->setChecked(model_.usePassword());
    passwordBox_->setVisible(model_.usePassword());
    // Setting the text moves the cursor to the end, so the field is left alone when it already
    // matches. Otherwise typing in the middle of a password would throw the cursor to the end at
    // every key.
    if (passwordField_->edit()->text().toStdString() != model_.password())
        passwordField_->edit()->setText(QString::fromStdString(model_.password()));
    limitSwitch_->setChecked(model_.useLimit());
    limitBox_->setVisible(model_.useLimit());
    limitStepper_->setValue(static_cast<int>(model_.limit()));
    limitLabel_->setText(limitText(model_.limit()));
    error_->setVisible(model_.error().has_value());
    error_->setText(QString::fromStdString(model_.error().value_or("")));
    recolour(error_, Palette::warn);
    if (auto* text = qobject_cast<Text*>(close_->label()))
        text->setText(refused ? QStringLiteral("Done") : QStringLiteral("Cancel"));
    primary_->setVisible(!refused);
    primary_->setEnabled(model_.canMake());
    // Copied wins over working, so with both set the button reads "Link copied" and the breathing
    // below stays off.
    const QString label = model_.copied()    ? QStringLiteral("Link copied")
                          : model_.working() ? QStringLiteral("Making link\u2026")
                                             : QStringLiteral("Copy link");
    const double now = ViewClock::shared()->now();
    const Animation& spring = Animation::unlessReduced(Animation::snap, reduceMotion());
    // Without this check every changed signal, such as one for a typed password character, would
    // restart the fade. The comparison with the label's text has to come before setText further
    // down.
    if (model_.copied() != lastCopied_ || model_.working() != lastWorking_) {
        // The new label fades in over the old one's place with the spring.
        if (label != primaryLabel_->text()) {
            labelFade_.jumpTo(0);
            labelFade_.animateTo(1, now, spring);
        }
        if (model_.copied() && !lastCopied_) fadeIn(check_, spring);
        lastCopied_ = model_.copied();
        lastWorking_ = model_.working();
    }
    primaryLabel_->setText(label);
    check_->setVisible(model_.copied());
    // The label breathes while a link is being made, never under reduce motion.
    breathing_->setActive(model_.working() && !model_.copied());
    // Shown and hidden lines tell their layouts only later; measure now.
    primaryRow_->layout()->invalidate();
    primaryRow_->adjustSize();
    primary_->updateGeometry();
    // The inner layout is invalidated before the outer one that asks it for its size. The new
    // height must be in place before animateHeight, which reads it from inner_.
    options_->layout()->invalidate();
    inner_->layout()->invalidate();
    inner_->layout()->activate();
    inner_->adjustSize();
    animateHeight();
    startAnimating();
    update();
}

// Only a flipped switch in a visible view eases the height. Other changes, such as an error line
// appearing, jump.
void ShareSheetView::animateHeight() {
    const double target = inner_->height();
    const bool optionsChanged = model_.usePassword() != lastUsePassword_ || model_.useLimit() != lastUseLimit_;
    // Remembered before the early return below. Otherwise a flip that left the height unchanged
    // would still count later and make an unrelated change ease.
    lastUsePassword_ = model_.usePassword();
    lastUseLimit_ = model_.useLimit();
    // Comparing with the target rather than the height drawn now lets an easing under way run on
    // when a refresh asks for the same height again.
    if (target == cardHeight_.target()) return;
    if (optionsChanged && isVisible())
        cardHeight_.animateTo(target, ViewClock::shared()->now(),
                              Animation::unlessReduced(Animation::quick, reduceMotion()));
    else
        cardHeight_.jumpTo(target);
}

// Called for shows and layout requests, which also arrive in the middle of an easing; returning
// then keeps the jump from cutting it short. The tick at the end applies the height without
// waiting for a frame.
void ShareSheetView::settleHeight() {
    if (cardHeight_.moving(ViewClock::shared()->now())) return;
    inner_->adjustSize();
    cardHeight_.jumpTo(inner_->height());
    tick();
}

void ShareSheetView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    settleHeight();
}

// The event is passed on after the height is settled, so inner_ still handles its own layout
// request.
bool ShareSheetView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == inner_ && event->type() == QEvent::LayoutRequest) settleHeight();
    return QWidget::eventFilter(watched, event);
}

// The flag pairs one startFrames with one stopFrames, however many refreshes come during an
// animation. Ticking at once applies the first values, and stops the frames again when nothing
// moves.
void ShareSheetView::startAnimating() {
    if (!animating_) ViewClock::shared()->startFrames(this);
    animating_ = true;
    tick();
}

// The values are applied before the check for rest, so the last frame leaves the final height and
// full opacity in place. Fractions are rounded to whole points: 211.6 becomes 212.
void ShareSheetView::tick() {
    const double now = ViewClock::shared()->now();
    card_->setFixedHeight(static_cast<int>(std::lround(cardHeight_.value(now))));
    setDesignOpacity(primaryRow_, labelFade_.value(now));
    if (animating_ && !cardHeight_.moving(now) && !labelFade_.moving(now)) {
        animating_ = false;
        ViewClock::shared()->stopFrames(this);
    }
    // The panel is painted by this view around the card's geometry, not by the card, so a new
    // height needs a repaint here.
    update();
}

QString ShareSheetView::symbolName() const {
    const auto& selection = model_.selection();
    const bool folder =
        selection && !selection->files.empty() && selection->files.front().path.find('/') != std::string::npos;
    return folder ? QStringLiteral("folder") : QStringLiteral("doc");
}
// Asking relative to this view gives the right answer even when the window itself is not on
// screen.
bool ShareSheetView::checkmarkShown() const { return check_->isVisibleTo(this); }
int ShareSheetView::cardHeight() const { return card_->height(); }
double ShareSheetView::labelOpacity() const { return designOpacity(primaryRow_); }
double ShareSheetView::textOpacity() const { return designOpacity(primaryLabel_); }

QString ShareSheetView::titleText() const { return title_->text(); }
QString ShareSheetView::summaryText() const { return summary_->isVisibleTo(this) ? summary_->text() : QString(); }
QString ShareSheetView::primaryText() const { return primaryLabel_->text(); }
QString ShareSheetView::closeText() const {
    auto* text = qobject_cast<Text*>(close_->label());
    return text ? text->text() : QString();
}
bool ShareSheetView::primaryShown() const { return primary_->isVisibleTo(this); }
bool ShareSheetView::primaryEnabled() const { return primary_->isEnabled(); }

void ShareSheetView::paintEvent(QPaintEvent*) {
    // The standard picker and stepper take the appearance's colours.
    if (const Appearance appearance = appearanceOf(this); appearance != paintedAppearance_) {
        paintedAppearance_ = appearance;
        for (QWidget* control : {static_cast<QWidget*>(expiry_), static_cast<QWidget*>(limitStepper_)}) {
            QPalette palette = control->palette();
            const QColor ink = Palette::ink.resolve(appearance);
            QColor field = Palette::fieldFill.resolve(appearance);
            // The standard controls get an opaque background, so the palette's alpha is dropped.
            // In the dark appearance a fixed colour replaces it, opaque as well because this
            // QColor constructor ignores alpha.
            field.setAlphaF(1);
            if (appearance == Appearance::dark) field = QColor(0x1A1F2B);
            for (auto role : {QPalette::Base, QPalette::Button, QPalette::Window}) palette.setColor(role, field);
            for (auto role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText}) palette.setColor(role, ink);
            control->setPalette(palette);
        }
    }
    QPainter painter(this);
    prepare(painter, this);
    paintPanelSurface(painter, QRectF(card_->geometry()), cardRadius, true, this);
}

}  // namespace tarnu
