/*
 * Lays out a header with the drive's tile, a grid of colours, a grid of icons and, for a drive
 * with a look of its own, a reset button. A click reports a whole look, icon and colour together,
 * with the part that was not clicked taken from the drive as it was passed in. The picker changes
 * neither that drive nor its own marks, so showing a new choice takes a new picker.
 */
#include "Tarnu/DriveAccess/Views/DriveLookPicker.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/DriveAccess/DriveLook.h"
#include "Tarnu/DriveAccess/Views/DriveTile.h"

namespace tarnu {

namespace {

// Sets the fixed size of the cells and the middle their painting is measured from; the ring radii
// below are fitted to it.
constexpr int cellSide = 32;

// The length is passed along because a string view need not end in a null character.
QString qText(std::string_view view) { return QString::fromUtf8(view.data(), static_cast<int>(view.size())); }

// A plain button of the grids: selected shows as checked, so assistive
// technology reads it as the current choice.
class Cell : public QAbstractButton {
  public:
    Cell(const QString& label, bool selected, QWidget* parent) : QAbstractButton(parent) {
        setFixedSize(cellSide, cellSide);
        setToolTip(label);
        setAccessibleName(label);
        // Must come before setChecked, which has no effect on a button that is not checkable.
        setCheckable(true);
        setChecked(selected);
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    // The choice is the presenter's: a click does not toggle the mark.
    void nextCheckState() override {}
};

// A disc of the swatch's colour; when selected, a gap ring of the sheet's
// background and an outer ring of primary ink.
class ColourCell : public Cell {
  public:
    ColourCell(const QString& label, std::optional<std::uint32_t> rgb, bool selected, QWidget* parent)
        : Cell(label, selected, parent), rgb_(rgb) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        const QPointF middle(cellSide / 2.0, cellSide / 2.0);
        painter.setPen(Qt::NoPen);
        // No colour value means the default cell, painted in the palette's solid colour. A
        // swatch's value is read as RGB and drawn opaque.
        painter.setBrush(rgb_ ? QColor::fromRgb(static_cast<QRgb>(*rgb_)) : Palette::solid.resolve(this));
        painter.drawEllipse(middle, 11, 11);
        if (!isChecked()) return;
        // The rings are outlines only; with the brush left on, they would be filled and cover the
        // disc.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Palette::canvas.resolve(this), 2));
        // A pen 2 wide on radius 12 covers 11 to 13, so the gap starts right at the disc's edge.
        painter.drawEllipse(middle, 12, 12);
        painter.setPen(QPen(Palette::ink.resolve(this), 2));
        // Covers 14 to 16, which just reaches the edge of a cell 32 wide. A larger radius would be
        // clipped.
        painter.drawEllipse(middle, 15, 15);
    }

  private:
    std::optional<std::uint32_t> rgb_;
};

// The icon's glyph on a rounded square, filled stronger and outlined when
// selected.
class IconCell : public Cell {
  public:
    IconCell(const QString& label, std::optional<std::string_view> symbol, bool selected, QWidget* parent)
        : Cell(label, selected, parent) {
        // Fixed at construction, which is enough because a click does not change the checked
        // state.
        const AdaptiveColor ink = selected ? Palette::ink : Palette::inkSecondary;
        QWidget* glyph;
        if (symbol) {
            glyph = new Symbol(qText(*symbol), 13, /*medium=*/true, ink, this);
        } else {
            glyph = new BracketMark(15, this);
            setForeground(glyph, ink);
        }
        // The glyph sits in no layout and is centred by hand, so it must have its size by now. One
        // 15 wide lands at 8, with 9 left on the other side.
        glyph->move((cellSide - glyph->width()) / 2, (cellSide - glyph->height()) / 2);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        const QRectF square(0, 0, cellSide, cellSide);
        painter.fillPath(continuousRect(square, 8), (isChecked() ? Palette::fillStrong : Palette::fill).resolve(this));
        if (isChecked()) strokeInside(painter, square, 8, 1.5, Palette::ink.resolve(this));
    }
};

class ResetButton : public QAbstractButton {
  public:
    explicit ResetButton(QWidget* parent) : QAbstractButton(parent) {
        setText(QStringLiteral("Reset to default"));
        setAccessibleName(text());
        // Set before the size is measured below; with the metrics of another font the fixed size
        // would not fit the text.
        setFont(designFont(12, QFont::Medium));
        setCursor(Qt::PointingHandCursor);
        setFixedSize(fontMetrics().horizontalAdvance(text()) + 2, fontMetrics().height());
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.setFont(font());
        painter.setPen(Palette::accentInk.resolve(this));
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
};

QWidget* sectionTitle(const QString& title) {
    return makeText(title.toUpper(), 11, QFont::DemiBold, Palette::inkTertiary, FontDesign::standard, 0.4);
}

// Returns a layout without a parent. The constructor gives the cells the picker as parent, fills
// the grid and then adds it to the column.
QGridLayout* grid(const DriveLookPicker::Columns& columns) {
    auto* layout = new QGridLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(static_cast<int>(std::lround(columns.spacing)));
    layout->setVerticalSpacing(8);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Minimum widths keep the columns in place even where the cells do not fill them. A width of
    // 34.5 is rounded to 35.
    for (int column = 0; column < columns.count; ++column)
        layout->setColumnMinimumWidth(column, static_cast<int>(std::lround(columns.width)));
    return layout;
}

// Fills row by row: with 8 columns, index 9 goes to row 1, column 1, both counted from 0. The
// column count must not be 0.
void place(QGridLayout* layout, QWidget* cell, int index, int columns) {
    layout->addWidget(cell, index / columns, index % columns, Qt::AlignCenter);
}

}  // namespace

DriveLookPicker::DriveLookPicker(DriveInfo drive, bool isPrivate, OnPick onPick, Columns columns, QWidget* parent)
    : QWidget(parent), drive_(std::move(drive)), onPick_(std::move(onPick)) {
    // place divides by this count, so a count of 0 or less becomes a single column.
    const int count = std::max(1, columns.count);
    // With 18 at each side, 312 remain for the grids.
    setFixedWidth(348);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);
    column->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(new DriveTile(drive_, isPrivate, 48), 0, Qt::AlignVCenter);
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    words->addWidget(makeText(QString::fromStdString(drive_.name), 14, QFont::Medium, Palette::ink));
    words->addWidget(
        makeText(QStringLiteral("Only changes how it looks in Tarnu."), 12, QFont::Normal, Palette::inkSecondary));
    header->addLayout(words);
    header->addStretch();
    column->addLayout(header);

    // Each click handler holds its own copy of this helper. It uses the picker through this, and
    // the connections end with the picker, which is their context. An empty callback makes a click
    // do nothing.
    auto pick = [this](std::optional<std::string> icon, std::optional<std::string> color) {
        if (onPick_) onPick_(std::move(icon), std::move(color));
    };

    column->addWidget(sectionTitle(QStringLiteral("Colour")));
    auto* colours = grid(columns);
    // Default takes index 0, so the swatches start at 1. It is checked only when the drive has no
    // colour at all; with an id outside the list, no colour cell is checked.
    auto* defaultColour = new ColourCell(QStringLiteral("Default"), std::nullopt, !drive_.color, this);
    connect(defaultColour, &QAbstractButton::clicked, this, [this, pick] { pick(drive_.icon, std::nullopt); });
    place(colours, defaultColour, 0, count);
    int index = 1;
    for (const auto& swatch : DriveLook::swatches) {
        // A drive without a colour compares unequal to every swatch, which leaves Default as the
        // one checked cell.
        auto* cell = new ColourCell(qText(swatch.name), swatch.color, drive_.color == swatch.id, this);
        connect(cell, &QAbstractButton::clicked, this,
                [this, pick, id = std::string(swatch.id)] { pick(drive_.icon, id); });
        place(colours, cell, index++, count);
    }
    column->addLayout(colours);

    column->addWidget(sectionTitle(QStringLiteral("Icon")));
    auto* icons = grid(columns);
    auto* defaultIcon = new IconCell(QStringLiteral("Default"), std::nullopt, !drive_.icon, this);
    // Clears the icon and sends the colour along, since a report without it would read as a reset
    // of both.
    connect(defaultIcon, &QAbstractButton::clicked, this, [this, pick] { pick(std::nullopt, drive_.color); });
    place(icons, defaultIcon, 0, count);
    // Starts again after the default cell, as this is a second grid with its own positions.
    index = 1;
    for (const auto& icon : DriveLook::icons) {
        auto* cell = new IconCell(qText(icon.id), icon.symbol, drive_.icon == icon.id, this);
        connect(cell, &QAbstractButton::clicked, this,
                [this, pick, id = std::string(icon.id)] { pick(id, drive_.color); });
        place(icons, cell, index++, count);
    }
    column->addLayout(icons);

    // An id that is in neither list still counts as a look of its own.
    if (drive_.icon || drive_.color) {
        auto* reset = new ResetButton(this);
        // Two empty values ask for the default icon and the default colour in one report.
        connect(reset, &QAbstractButton::clicked, this, [pick] { pick(std::nullopt, std::nullopt); });
        column->addWidget(reset);
    }
}

}  // namespace tarnu
