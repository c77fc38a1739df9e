#pragma once

#include <QAbstractButton>
#include <QMenu>
#include <QString>
#include <QStringList>
#include <functional>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

// A text shown as a menu item's title: "&" is doubled, so a name such as
// "A&B" neither loses its ampersand nor gains a keyboard accelerator.
QString menuText(const QString& text);
// A tooltip that shows `text` exactly as written: Qt would read a tooltip
// that looks like markup as rich text (and load the images it names).
QString plainToolTip(const QString& text);

// The design's menu: section headings, inert lines, items and destructive
// items, all titled with plain text.
class DesignMenu : public QMenu {
  public:
    explicit DesignMenu(QWidget* parent = nullptr);
    void addHeading(const QString& title);
    QAction* addInert(const QString& text);
    QAction* addItem(const QString& text, std::function<void()> action);
    // Marked destructive (the property "destructive") for the menu's style.
    QAction* addDestructive(const QString& text, std::function<void()> action);
    // The titles of the items as a person reads them (single "&"), dividers
    // as "-" and headings prefixed "# ".
    QStringList shownItems() const;

  protected:
    // Destructive items are drawn in the error colour; a highlighted one keeps
    // the highlight's text colour, which stays readable on it.
    void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override;
    // The style draws a menu from its palette, which follows the desktop, not
    // the appearance chosen in Tarnu: the menu takes its colours from the
    // design palette of the widget it opens from when polished and shown.
    bool event(QEvent* event) override;

  private:
    void followAppearance();
};

// A button that opens its menu below itself: the "More" button's look, a
// round faint tile `size` points wide with the ellipsis glyph. The menu is
// made by `fill` when it is first needed, so a long list of rows does not
// make a menu per row up front.
class MenuButton : public QAbstractButton {
  public:
    MenuButton(double size, std::function<void(DesignMenu&)> fill, QWidget* parent = nullptr);
    // The menu it opens, owned by the button.
    DesignMenu* menu();

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    std::function<void(DesignMenu&)> fill_;
    DesignMenu* menu_ = nullptr;
};

// A menu-style picker: the chosen item's title with a small up-and-down
// chevron; a click opens a menu of the items with the chosen one checked.
// Choosing an item reports it; the shown choice changes only when the
// owner sets it, so a choice the owner refuses leaves the picker as it was.
class MenuPicker : public QAbstractButton {
    Q_OBJECT
  public:
    MenuPicker(QStringList items, int current, QWidget* parent = nullptr);
    int current() const { return current_; }
    void setCurrent(int index);
    const QStringList& items() const { return items_; }
    // The menu of the items, made when first needed.
    DesignMenu* menu();
    QSize sizeHint() const override;

  signals:
    void chosen(int index);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void check();
    QStringList items_;
    int current_;
    DesignMenu* menu_ = nullptr;
};

}  // namespace tarnu
