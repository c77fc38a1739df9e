/*
 * Lays out a settings page with updates, start-up switches, a shortcut choice, an error line,
 * theme thumbnails and a button for the welcome steps. Controls write straight to settings_, and
 * refresh() reads the values back, once at construction and on each changed signal. Writing and
 * showing must not feed each other: the switches check refreshing_, and the combo box reports only
 * a person's choice. The shortcut list and the thumbnail array both depend on the order of their
 * enums. Small widgets with their own paintEvent() draw the icons and previews.
 */
#include "Tarnu/Settings/Window/GeneralPane.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Surfaces.h"

namespace tarnu {
namespace {

// Rounds to the nearest whole pixel, halves away from zero: 15.6 gives 16 and 13.2 gives 13.
int px(double points) { return static_cast<int>(std::lround(points)); }

using Choice = ComputerSettings::Appearance;
using Shortcut = ComputerSettings::LauncherShortcut;

// The order has to match the enum: refresh() casts the enum value to the combo box index, while a
// choice in the box is looked up here by index. Swapping two entries would show one shortcut and
// store another.
constexpr Shortcut shortcuts[] = {Shortcut::optionSpace, Shortcut::controlOptionSpace, Shortcut::shiftOptionSpace,
                                  Shortcut::off};

// The app mark on a small tile in inverted ink.
class MarkTile : public QWidget {
  public:
    MarkTile() {
        setFixedSize(px(40), px(40));
        setForeground(this, Palette::onSolid);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new BracketMark(20), 0, Qt::AlignCenter);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.fillPath(continuousRect(rect(), 11), Palette::solid.resolve(this));
    }
};

// The two small glyphs of the welcome-steps line.
class LineGlyph : public QWidget {
  public:
    enum class Kind { turnBack, chevron };
    LineGlyph(Kind kind, double size, AdaptiveColor color) : kind_(kind), size_(size), color_(color) {
        // The box is a fifth larger than the glyph: size 13 gives 16 and size 11 gives 13. The
        // coordinates in paintEvent() are fractions of this box, while the pen width follows the
        // glyph size.
        setFixedSize(px(size * 1.2), px(size * 1.2));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        const double s = width();
        QPen pen(color_.resolve(this), size_ * (kind_ == Kind::chevron ? 0.16 : 0.1));
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        if (kind_ == Kind::chevron) {
            painter.drawPolyline(
                QPolygonF({QPointF(s * 0.38, s * 0.2), QPointF(s * 0.66, s * 0.5), QPointF(s * 0.38, s * 0.8)}));
            return;
        }
        // A circle open at the upper left, its arrow head turning back.
        const QRectF ring(s * 0.14, s * 0.14, s * 0.72, s * 0.72);
        // Qt counts these angles in sixteenths of a degree, anticlockwise from three o'clock. The
        // arc starts at 140 degrees and runs clockwise through 300 to end at 200, leaving a
        // 60-degree gap; the arrow head sits at the 140-degree end.
        painter.drawArc(ring, 140 * 16, -300 * 16);
        painter.drawPolyline(
            QPolygonF({QPointF(s * 0.1, s * 0.12), QPointF(s * 0.17, s * 0.33), QPointF(s * 0.38, s * 0.28)}));
    }

  private:
    Kind kind_;
    double size_;
    AdaptiveColor color_;
};

// A plain full-width button whose whole rectangle is clickable.
class LineButton : public QAbstractButton {
  public:
    explicit LineButton(const QString& text) {
        setAccessibleName(text);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(px(46));
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(px(16), 0, px(16), 0);
        line->setSpacing(px(10));
        line->addWidget(new LineGlyph(LineGlyph::Kind::turnBack, 13, Palette::inkSecondary));
        line->addWidget(makeText(text, 13.5, QFont::Normal, Palette::ink));
        line->addStretch();
        line->addWidget(new LineGlyph(LineGlyph::Kind::chevron, 11, Palette::inkTertiary));
    }

  protected:
    // QAbstractButton leaves paintEvent() pure virtual, so an override is required. It can be
    // empty because the child widgets draw the glyphs and the text.
    void paintEvent(QPaintEvent*) override {}
};

QString capitalised(Choice appearance) {
    switch (appearance) {
        case Choice::system:
            return QStringLiteral("System");
        case Choice::light:
            return QStringLiteral("Light");
        case Choice::dark:
            return QStringLiteral("Dark");
    }
    return {};
}

void paintMiniature(QPainter& painter, const QRectF& rect, QColor background, QColor bars) {
    painter.fillRect(rect, background);
    // The drawing is inset by 14 on both sides. Measured from the top of rect, the bar covers 12
    // to 24 and the block 30 to 60, so a preview lower than 60 would cut the block. The background
    // is a square fill; its rounded corners come from the caller's clip.
    const double width = rect.width() - 28;
    const double left = rect.left() + 14;
    const double top = rect.top() + 12;
    painter.setPen(Qt::NoPen);
    painter.setBrush(bars);
    painter.drawRoundedRect(QRectF(left, top, width, 12), 6, 6);
    painter.drawPath(continuousRect(QRectF(left, top + 18, width, 30), 8));
}

}  // namespace

ThemeThumb::ThemeThumb(Choice appearance, QWidget* parent) : QAbstractButton(parent), appearance_(appearance) {
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(capitalised(appearance) + QStringLiteral(" theme"));
    auto* column = new QVBoxLayout(this);
    // Room for the preview and its halo ring, 3 points out and 3 wide.
    column->setContentsMargins(haloRoom, haloRoom, haloRoom, 0);
    column->setSpacing(haloRoom + px(6));
    column->addSpacing(px(previewHeight));
    name_ = makeText(capitalised(appearance), 12, QFont::Normal, Palette::inkSecondary);
    column->addWidget(name_, 0, Qt::AlignHCenter);
}

QSize ThemeThumb::sizeHint() const {
    return {px(previewWidth) + 2 * haloRoom, px(previewHeight) + 2 * haloRoom + name_->sizeHint().height() + px(6)};
}

QRect ThemeThumb::previewRect() const {
    // Centred across the widget, so spare width falls evenly on both sides; the top is the
    // column's upper margin.
    return {(width() - px(previewWidth)) / 2, haloRoom, px(previewWidth), px(previewHeight)};
}

void ThemeThumb::setSelected(bool selected) {
    selected_ = selected;
    name_->setColor(selected ? Palette::ink : Palette::inkSecondary);
    // Assistive technologies hear the selection as the checked state.
    setCheckable(true);
    // QAbstractButton ignores setChecked(true) while it is not checkable, so the order of these
    // two calls matters.
    setChecked(selected);
    update();
}

void ThemeThumb::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const QRectF preview = previewRect();
    const QColor light(0xE8, 0xEC, 0xF3), dark(0x0B, 0x12, 0x20);
    painter.save();
    // The clip rounds the corners of the miniatures, which fill square rectangles. It has to be
    // undone by restore() before the halo, which lies outside the preview and would be cut away.
    painter.setClipPath(continuousRect(preview, 12));
    switch (appearance_) {
        case Choice::light:
            paintMiniature(painter, preview, light, Qt::white);
            break;
        case Choice::dark:
            paintMiniature(painter, preview, dark, QColor(255, 255, 255, 31));
            break;
        case Choice::system: {
            paintMiniature(painter, preview, light, Qt::white);
            QRectF right = preview;
            right.setLeft(preview.center().x());
            // The dark miniature is painted over the full preview again but only its right half
            // gets through, so the bars line up across the seam. IntersectClip keeps the rounded
            // corners from the earlier clip.
            painter.setClipRect(right, Qt::IntersectClip);
            paintMiniature(painter, preview, dark, QColor(255, 255, 255, 31));
            break;
        }
    }
    painter.restore();
    // The border inside the preview's rounded edge.
    const double border = selected_ ? 2 : 0.5;
    painter.setPen(QPen((selected_ ? Palette::accent : Palette::fillStrong).resolve(this), border));
    painter.setBrush(Qt::NoBrush);
    // A pen straddles its path, so the path moves in by half the width and the outer edge of the
    // line meets the edge of the preview: a border of 2 moves it by 1.
    painter.drawPath(continuousRect(preview.adjusted(border / 2, border / 2, -border / 2, -border / 2), 12));
    if (selected_) {
        const double ring = 3;
        painter.setPen(QPen(Palette::accentSoft.resolve(this), ring));
        // The ring's middle line lies 4.5 outside the preview, and the pen of 3 reaches 1.5 to
        // either side, so it covers 3 to 6 and leaves a gap of 3.
        const QRectF halo = preview.adjusted(-3 - ring / 2, -3 - ring / 2, 3 + ring / 2, 3 + ring / 2);
        painter.drawPath(continuousRect(halo, 15));
    }
}

// A version "1.2 (34)" in a build without updates reads "Version 1.2 (34) · Updates are off in
// this build".
QString GeneralPane::versionLine(const std::string& version, bool updatesConfigured) {
    QString line = QStringLiteral("Version ") + QString::fromStdString(version);
    if (!updatesConfigured) line += QString::fromUtf8(" · Updates are off in this build");
    return line;
}

QString GeneralPane::shortcutDetail(bool registered, bool available) {
    if (!available) return QStringLiteral("This desktop doesn't let apps use a global shortcut.");
    return registered ? QStringLiteral("Open the launcher from any app.")
                      : QStringLiteral("Another app already uses this shortcut. Pick a different one.");
}

QString GeneralPane::shortcutLabel(Shortcut shortcut) {
    // The same names as the tray's Search entry.
    switch (shortcut) {
        case Shortcut::optionSpace:
            return QStringLiteral("Alt+Space");
        case Shortcut::controlOptionSpace:
            return QStringLiteral("Ctrl+Alt+Space");
        case Shortcut::shiftOptionSpace:
            return QStringLiteral("Shift+Alt+Space");
        case Shortcut::off:
            return QStringLiteral("Off");
    }
    return {};
}

GeneralPane::GeneralPane(ComputerSettings& settings, QWidget* parent) : QWidget(parent), settings_(settings) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(px(20));

    // Updates: the package manager brings new versions here.
    auto* updates = new RowGroup;
    auto* line = new QWidget;
    auto* lineLayout = new QHBoxLayout(line);
    lineLayout->setContentsMargins(px(16), px(12), px(16), px(12));
    lineLayout->setSpacing(px(14));
    lineLayout->addWidget(new MarkTile, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(px(2));
    texts->addWidget(makeText(QStringLiteral("Tarnu updates"), 14, QFont::Medium, Palette::ink));
    version_ = makeText({}, 12, QFont::Normal, Palette::inkSecondary);
    texts->addWidget(version_);
    lineLayout->addLayout(texts);
    lineLayout->addStretch();
    auto* check = new TileButton(QStringLiteral("Check for Updates"), true);
    check_ = check;
    connect(check, &QAbstractButton::clicked, this, [this] { settings_.checkForUpdates(); });
    lineLayout->addWidget(check, 0, Qt::AlignVCenter);
    updates->add(line);
    if (auto notes = settingsLinks().releaseNotes)
        updates->add(new LinkRow(QStringLiteral("What's new"), std::nullopt, *notes));
    column->addWidget(updates);

    // Start-up and the launcher's shortcut.
    auto* startUp = new RowGroup;
    openAtLogin_ = new Switch(QStringLiteral("Open at login"), false, [this](bool on) {
        // setChecked() in refresh() may also reach this callback, so refreshing_ keeps a value
        // that was just read from being written back.
        if (!refreshing_) settings_.setLoginItem(on);
    });
    startUp->add(
        new Row(QStringLiteral("Open at login"), QStringLiteral("Keeps uploads going after a restart."), openAtLogin_));
    connectAtLogin_ = new Switch(QStringLiteral("Connect drive at login"), false, [this](bool on) {
        if (!refreshing_) settings_.setConnectAtLogin(on);
    });
    startUp->add(new Row(QStringLiteral("Connect drive at login"),
                         QStringLiteral("Your drive is in the file manager as soon as Tarnu opens."), connectAtLogin_));
    shortcut_ = new QComboBox;
    shortcut_->setAccessibleName(QStringLiteral("Search shortcut"));
    shortcut_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (Shortcut choice : shortcuts) shortcut_->addItem(shortcutLabel(choice));
    // activated fires for a person's choice and not for setCurrentIndex(), so this needs no
    // refreshing_ check. The clamp bounds match the four entries of shortcuts; a fifth would need
    // the upper one raised.
    connect(shortcut_, &QComboBox::activated, this,
            [this](int index) { settings_.setLauncherShortcut(shortcuts[std::clamp(index, 0, 3)]); });
    auto* shortcutRow = new Row(QStringLiteral("Search shortcut"), shortcutDetail(true), shortcut_);
    shortcutDetail_ = shortcutRow->findChild<QLabel*>();
    startUp->add(shortcutRow);
    column->addWidget(startUp);

    // The root model's last error, outside any group.
    error_ = makeText({}, 12, QFont::Normal, Palette::warn);
    error_->setContentsMargins(px(4), 0, 0, 0);
    column->addWidget(error_);

    auto* appearance = new RowGroup(QStringLiteral("Appearance"));
    // The thumbnails sit 16 points apart; each keeps room for its halo ring.
    auto* thumbs = new QWidget;
    auto* thumbLine = new QHBoxLayout(thumbs);
    thumbLine->setContentsMargins(0, 0, 0, 0);
    // Facing edges of two neighbours bring haloRoom each, so taking it off twice leaves 16 between
    // the previews themselves.
    thumbLine->setSpacing(px(16) - 2 * ThemeThumb::haloRoom);
    for (Choice choice : {Choice::system, Choice::light, Choice::dark}) {
        auto* thumb = new ThemeThumb(choice);
        connect(thumb, &QAbstractButton::clicked, this, [this, choice] { settings_.setAppearance(choice); });
        // Indexed by enum value, so system, light and dark fill 0, 1 and 2. refresh() goes through
        // the array and uses the pointers unchecked, so no slot may stay unset.
        thumbs_[static_cast<int>(choice)] = thumb;
        thumbLine->addWidget(thumb, 0, Qt::AlignVCenter);
    }
    // The sentence wraps beside the thumbnails rather than being cut.
    auto* theme = new Row(QStringLiteral("Theme"), QStringLiteral("System follows this computer."), thumbs);
    // The right margin gives up haloRoom, which the last thumbnail already adds, so its preview
    // ends 16 from the edge.
    theme->layout()->setContentsMargins(px(16), px(14), px(16) - ThemeThumb::haloRoom, px(14));
    if (auto* title = theme->findChild<Text*>()) title->setFont(designFont(14, QFont::Medium));
    appearance->add(theme);
    column->addWidget(appearance);

    auto* welcome = new RowGroup;
    welcome_ = new LineButton(QStringLiteral("Show the welcome steps again"));
    connect(welcome_, &QAbstractButton::clicked, this, [this] { settings_.showWelcomeAgain(); });
    welcome->add(welcome_);
    column->addWidget(welcome);

    connect(&settings_, &ComputerSettings::changed, this, &GeneralPane::refresh);
    refresh();
}

void GeneralPane::refresh() {
    version_->setText(versionLine(settings_.appVersion(), settings_.updatesConfigured()));
    check_->setEnabled(settings_.canCheckForUpdates());
    // The switches show the model (and move their knobs on the way); only a
    // person's turn writes it.
    refreshing_ = true;
    openAtLogin_->setChecked(settings_.loginItemEnabled());
    connectAtLogin_->setChecked(settings_.connectAtLogin());
    refreshing_ = false;
    shortcut_->setCurrentIndex(static_cast<int>(settings_.launcherShortcut()));
    if (shortcutDetail_)
        shortcutDetail_->setText(shortcutDetail(settings_.shortcutRegistered(), settings_.shortcutAvailable()));
    const auto error = settings_.lastError();
    error_->setText(error ? QString::fromStdString(*error) : QString());
    // A hidden widget takes no space in a layout, so no empty line is left while there is no
    // error.
    error_->setVisible(error.has_value());
    // The thumbnails hold different appearances, so selecting the match also clears the one chosen
    // before.
    for (ThemeThumb* thumb : thumbs_) thumb->setSelected(thumb->appearance() == settings_.appearance());
}

}  // namespace tarnu
