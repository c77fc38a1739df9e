/*
 * Builds menus whose titles are plain text, and two buttons that open them. Titles pass through
 * menuText() on the way in, and shownItems() undoes that doubling on the way out. Both buttons
 * build their menu on the first menu() call, from a click or from the owner, and keep it as a
 * child. MenuPicker holds the chosen index itself: a triggered item only emits chosen(), and
 * setCurrent() then updates the check marks, the accessible name and the drawn title.
 */
#include "Tarnu/Design/DesignMenu.h"

#include <QActionGroup>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyleOptionMenuItem>
#include <QTextDocument>
#include <cmath>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"

namespace tarnu {
namespace {

constexpr double pickerFont = 13;
constexpr double pickerPadding = 8;
constexpr double chevronSize = 9;

}  // namespace

QString menuText(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('&'), QLatin1String("&&"));
    return out;
}

QString plainToolTip(const QString& text) { return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal); }

DesignMenu::DesignMenu(QWidget* parent) : QMenu(parent) { setFont(designFont(13, QFont::Normal)); }

void DesignMenu::addHeading(const QString& title) { addSection(menuText(title)); }

// A disabled action cannot be triggered, so the line needs no callback.
QAction* DesignMenu::addInert(const QString& text) {
    QAction* action = addAction(menuText(text));
    action->setEnabled(false);
    return action;
}

// The menu is the context object of the connection, so the callback is dropped when the menu is
// destroyed.
QAction* DesignMenu::addItem(const QString& text, std::function<void()> action) {
    return addAction(menuText(text), this, std::move(action));
}

QAction* DesignMenu::addDestructive(const QString& text, std::function<void()> action) {
    QAction* made = addItem(text, std::move(action));
    made->setProperty("destructive", true);
    return made;
}

void DesignMenu::initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const {
    // The base call fills the option's palette, so it has to run before the danger colour is
    // written over it. The Disabled group and the HighlightedText role keep what the base gave
    // them.
    QMenu::initStyleOption(option, action);
    if (!action->property("destructive").toBool()) return;
    const QColor danger = Palette::danger.resolve(this);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
            option->palette.setColor(group, role, danger);
}

bool DesignMenu::event(QEvent* event) {
    // Runs before the base handler, so the colours are in place when the menu is polished or
    // shown.
    if (event->type() == QEvent::Polish || event->type() == QEvent::Show) followAppearance();
    return QMenu::event(event);
}

void DesignMenu::followAppearance() {
    const QPalette colours = widgetPalette(appearanceOf(this), palette());
    // Setting a palette sends a palette change through the widget, so an equal one is skipped.
    if (colours != palette()) setPalette(colours);
}

QStringList DesignMenu::shownItems() const {
    QStringList out;
    for (const QAction* action : actions()) {
        QString title = action->text();
        title.replace(QLatin1String("&&"), QLatin1String("&"));
        // addSection() makes a separator that carries a text, so the title tells a heading from a
        // bare divider. A heading "R&D" is stored as "R&&D" and listed as "# R&D".
        if (action->isSeparator() && title.isEmpty())
            out << QStringLiteral("-");
        else if (action->isSeparator())
            out << QStringLiteral("# ") + title;
        else
            out << title;
    }
    return out;
}

MenuButton::MenuButton(double size, std::function<void(DesignMenu&)> fill, QWidget* parent)
    : QAbstractButton(parent), fill_(std::move(fill)) {
    setFixedSize(int(std::lround(size)), int(std::lround(size)));
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [this] { menu()->popup(mapToGlobal(QPoint(0, height()))); });
}

DesignMenu* MenuButton::menu() {
    // menu_ is set before fill_ runs, so a fill that calls menu() gets the menu being built
    // instead of starting a second one. fill_ runs once, and may be empty.
    if (!menu_) {
        menu_ = new DesignMenu(this);
        if (fill_) fill_(*menu_);
    }
    return menu_;
}

void MenuButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    // Multiplies the opacity set by prepare() instead of replacing it: a button faded to 0.5 is
    // drawn at 0.3 while pressed.
    if (isDown()) painter.setOpacity(painter.opacity() * 0.6);
    painter.fillPath(circle(rect()), Palette::fill.resolve(this));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::inkSecondary.resolve(this));
    // The dots scale with the button: at 30 wide the radius is 1.35 and the centres lie at 9.6, 15
    // and 20.4.
    const double r = width() * 0.045, y = height() / 2.0;
    for (double dx : {-0.18, 0.0, 0.18}) painter.drawEllipse(QPointF(width() * (0.5 + dx), y), r, r);
}

MenuPicker::MenuPicker(QStringList items, int current, QWidget* parent)
    : QAbstractButton(parent), items_(std::move(items)), current_(current) {
    setFont(designFont(pickerFont, QFont::Normal));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    // There is no menu yet, so this call only sets the accessible name.
    check();
    connect(this, &QAbstractButton::clicked, this, [this] { menu()->popup(mapToGlobal(QPoint(0, height()))); });
}

DesignMenu* MenuPicker::menu() {
    if (!menu_) {
        menu_ = new DesignMenu(this);
        auto* group = new QActionGroup(menu_);
        for (int i = 0; i < items_.size(); ++i) {
            // The lambda captures the position in items_, so chosen() reports that index even when
            // dividers are later put into the menu.
            QAction* action = menu_->addItem(items_[i], [this, i] { emit chosen(i); });
            action->setCheckable(true);
            group->addAction(action);
        }
        // New actions start unchecked, so the current one is marked once all of them exist.
        check();
    }
    return menu_;
}

void MenuPicker::setCurrent(int index) {
    if (index == current_) return;
    current_ = index;
    check();
    setAccessibleName(current_ >= 0 && current_ < items_.size() ? items_[current_] : QString());
    // A repaint is enough: the size hint depends on all the items and not on the chosen one.
    update();
}

void MenuPicker::check() {
    if (menu_) {
        // Dividers an owner put between the items are not items.
        int item = 0;
        // The counter moves only on real items. With A, a divider and B, and current_ at 1, A is
        // compared as 0, the divider is skipped and B, as 1, is checked.
        for (QAction* action : menu_->actions())
            if (!action->isSeparator()) action->setChecked(item++ == current_);
    }
    setAccessibleName(current_ >= 0 && current_ < items_.size() ? items_[current_] : QString());
}

QSize MenuPicker::sizeHint() const {
    QFontMetricsF metrics(font());
    double widest = 0;
    // Sized to its content: the widest item, so a choice never resizes it.
    for (const auto& item : items_) widest = std::max(widest, metrics.horizontalAdvance(item));
    // Adds up to the widest title plus 29, rounded up: a title of 40.2 gives 70. paintEvent()
    // takes off the same padding, gap and chevron, so a change here must be made there too.
    return QSize(int(std::ceil(pickerPadding * 2 + widest + 4 + chevronSize)), int(std::ceil(metrics.height() + 8)));
}

void MenuPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    if (isDown()) painter.setOpacity(painter.opacity() * 0.6);
    painter.fillPath(continuousRect(rect(), 6), Palette::fill.resolve(this));
    painter.setFont(font());
    painter.setPen(Palette::ink.resolve(this));
    // An index outside the list, such as -1, draws no title.
    const QString title = current_ >= 0 && current_ < items_.size() ? items_[current_] : QString();
    const QRectF text(pickerPadding, 0, width() - pickerPadding * 2 - chevronSize - 4, height());
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, title);
    QPen pen(Palette::inkSecondary.resolve(this), 1.2);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // The chevron is centred in its slot at the right edge. At 70 by 24, x is 57.5 and d is 2.25,
    // so the tips lie at y 8.25 and 15.75.
    const double x = width() - pickerPadding - chevronSize / 2, y = height() / 2.0, d = chevronSize / 4;
    painter.drawPolyline(QPolygonF({QPointF(x - d, y - 1.5), QPointF(x, y - 1.5 - d), QPointF(x + d, y - 1.5)}));
    painter.drawPolyline(QPolygonF({QPointF(x - d, y + 1.5), QPointF(x, y + 1.5 + d), QPointF(x + d, y + 1.5)}));
}

}  // namespace tarnu
