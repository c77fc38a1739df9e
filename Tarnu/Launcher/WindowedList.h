#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnu {

// One entry of the launcher's windowed list: a row of the model's rows, or a
// header (no row) that the screen's builder draws.
struct LauncherListItem {
    std::string id;
    // The index of the item's row in the rows it was built from; none for a header.
    std::optional<int> row;
    // A section header's text.
    std::string title;
    bool isChecklist = false;
    bool spinner = false;
    // Items with one key share one measured height.
    std::string sizeKey;
    // The height assumed until an item of the key has been measured.
    double estimate = 0;
    bool operator==(const LauncherListItem&) const = default;
};

// Which run of items fits in a fixed height from a start index, with heights
// learned per size key. Pure; the widget below and the tests use it.
class ListWindow {
  public:
    using Item = LauncherListItem;

    ListWindow(const std::vector<Item>& items, double height, double spacing,
               const std::map<std::string, double>& measured)
        : items_(items), height_(height), spacing_(spacing), measured_(measured) {}

    double heightOf(int index) const;
    // How many items are drawn from `start` (at least 1): the first is drawn
    // even when taller than the height, and a window that does not reach the
    // end never ends on a header.
    int fitCount(int start) const;
    // The largest useful start.
    int maxTop() const;
    // The start actually drawn for `top`: past the end reads as `maxTop`,
    // a negative top as 0.
    int start(int top) const;
    // The indices drawn for `top`, as [first, end).
    std::pair<int, int> drawn(int top) const;
    // The top that shows `selected`, moving as little as it can (and bringing
    // a section's header along with its first row); none when `top` may stay
    // or the selection is not an item.
    std::optional<int> topShowing(std::optional<int> selected, int top) const;

  private:
    int count() const { return static_cast<int>(items_.size()); }
    const std::vector<Item>& items_;
    double height_;
    double spacing_;
    const std::map<std::string, double>& measured_;
};

// The launcher's list container: it builds widgets only for the items of the
// window, from a pool per size key that is reused as the window moves, so a
// list of ten thousand rows costs what its window costs. The caller owns the
// top index (the model's `listTop`); the list moves it only to keep the
// selection in view (`topWanted`) and reports the largest useful top
// (`limitChanged`) when it changes and once when first shown. It draws no
// scroll bar and clips nothing: the caller gives it its frame.
class WindowedList : public QWidget {
    Q_OBJECT
  public:
    using Item = LauncherListItem;
    // Makes a cell for items of one size key.
    using Make = std::function<QWidget*(const Item& item, QWidget* parent)>;
    // Fills a cell with an item (the cell came from `make` for its key).
    using Bind = std::function<void(QWidget* cell, const Item& item)>;

    WindowedList(double height, double spacing, Make make, Bind bind, QWidget* parent = nullptr);

    // New items or selection, drawn from `top`. The measured heights are kept.
    void setItems(std::vector<Item> items, std::optional<int> selected, int top);
    // A new selection or top over the items already held: the same as
    // setItems with equal items, without building or freeing them.
    void setSelection(std::optional<int> selected, int top);
    // Forgets measured heights (a list that comes into being afresh).
    void reset();

    const std::vector<Item>& items() const { return items_; }
    // The cells made so far (pooled, drawn or not) and those drawn now.
    int cellCount() const;
    int drawnCount() const { return static_cast<int>(drawn_.size()); }
    // The cell drawing item `index`, or null when it is outside the window.
    QWidget* cellFor(int index) const;
    // The height the drawn items take, spacing included.
    double contentHeight() const { return contentHeight_; }
    const std::map<std::string, double>& measured() const { return measured_; }
    int limit() const { return limit_.value_or(0); }

    QSize sizeHint() const override;

  signals:
    void topWanted(int top);
    void limitChanged(int limit);

  protected:
    void resizeEvent(QResizeEvent*) override;

  private:
    void apply(bool selectionMoved, int top);
    void layoutWindow(int top);
    void place();

    double height_;
    double spacing_;
    Make make_;
    Bind bind_;
    std::vector<Item> items_;
    std::optional<int> selected_;
    std::map<std::string, double> measured_;
    std::map<std::string, std::vector<QWidget*>> pool_;
    // Drawn cells with their item index, top to bottom.
    std::vector<std::pair<int, QWidget*>> drawn_;
    std::optional<int> limit_;
    double contentHeight_ = 0;
};

}  // namespace tarnu
