/*
 * Draws the run of items that fits a fixed height, reusing pooled cells as the run moves. Both
 * setters store their input and go through `apply`, which lays out the run, reports a changed
 * limit and then asks for another top if a moved selection is out of view. The index arithmetic in
 * ListWindow starts from estimated heights; `layoutWindow` binds and measures cells, so what it
 * learns feeds back into which items are drawn.
 */
#include "Tarnu/Launcher/WindowedList.h"

#include <QResizeEvent>
#include <algorithm>
#include <cmath>

namespace tarnu {

double ListWindow::heightOf(int index) const {
    const auto& item = items_[static_cast<std::size_t>(index)];
    auto found = measured_.find(item.sizeKey);
    return found == measured_.end() ? item.estimate : found->second;
}

// Spacing counts only between items: with a height of 100, spacing 4 and items of 30, the totals
// run 30, 64, 98, 132, so three fit.
int ListWindow::fitCount(int start) const {
    const int n = count();
    if (start >= n) return 1;
    double total = heightOf(start);
    if (total > height_) return 1;
    int fits = 1;
    for (int i = start + 1; i < n; ++i) {
        total += heightOf(i) + spacing_;
        if (total > height_) break;
        ++fits;
    }
    if (fits >= 2 && start + fits < n && !items_[static_cast<std::size_t>(start + fits - 1)].row) --fits;
    return std::max(fits, 1);
}

// Adds items from the end backwards until one no longer fits. With five items of 30, spacing 4 and
// height 100, the last three take 98 and a fourth would make 132, so the result is 2.
int ListWindow::maxTop() const {
    const int n = count();
    if (n == 0) return 0;
    double total = heightOf(n - 1);
    if (total > height_) return n - 1;
    if (n == 1) return 0;
    for (int k = n - 1; k >= 1; --k) {
        total += heightOf(k - 1) + spacing_;
        if (total > height_) return k;
    }
    return 0;
}

int ListWindow::start(int top) const { return std::clamp(top, 0, maxTop()); }

std::pair<int, int> ListWindow::drawn(int top) const {
    const int n = count();
    if (n == 0) return {0, 0};
    const int first = start(top);
    return {first, std::min(first + fitCount(first), n)};
}

// Steps forward one item at a time until the selection is inside the window, at the latest when it
// comes first itself. With the five items of `maxTop`, top 0 and selection 3, the window moves
// from 0–2 to 1–3, giving 1.
std::optional<int> ListWindow::topShowing(std::optional<int> selected, int top) const {
    const int n = count();
    if (!selected || *selected < 0 || *selected >= n) return std::nullopt;
    const int s = *selected;
    int first = start(top);
    if (s < first) {
        if (s == 0)
            first = 0;
        else
            first = items_[static_cast<std::size_t>(s - 1)].row ? s : s - 1;
    }
    while (first < s && first + fitCount(first) <= s) ++first;
    // Compared with the `top` passed in, not its clamped start, so a top past the end is corrected
    // even when the selection is in view.
    if (first == top) return std::nullopt;
    return first;
}

WindowedList::WindowedList(double height, double spacing, Make make, Bind bind, QWidget* parent)
    : QWidget(parent), height_(height), spacing_(spacing), make_(std::move(make)), bind_(std::move(bind)) {}

int WindowedList::cellCount() const {
    int total = 0;
    for (const auto& [key, cells] : pool_) total += static_cast<int>(cells.size());
    return total;
}

QWidget* WindowedList::cellFor(int index) const {
    for (const auto& [at, cell] : drawn_)
        if (at == index) return cell;
    return nullptr;
}

void WindowedList::reset() { measured_.clear(); }

void WindowedList::setItems(std::vector<Item> items, std::optional<int> selected, int top) {
    // Judged before the members are overwritten. An empty `limit_` means nothing has been laid out
    // yet, so the first call counts as a move.
    const bool selectionMoved = selected != selected_ || !limit_;
    items_ = std::move(items);
    selected_ = selected;
    apply(selectionMoved, top);
}

void WindowedList::setSelection(std::optional<int> selected, int top) {
    const bool selectionMoved = selected != selected_ || !limit_;
    selected_ = selected;
    apply(selectionMoved, top);
}

void WindowedList::apply(bool selectionMoved, int top) {
    layoutWindow(top);
    // Measuring may have changed the window; the selection and the limit
    // are judged on the heights now known.
    ListWindow window(items_, height_, spacing_, measured_);
    const int limit = window.maxTop();
    if (limit != limit_) {
        limit_ = limit;
        emit limitChanged(limit);
    }
    if (selectionMoved)
        if (auto wanted = window.topShowing(selected_, std::max(top, 0))) {
            layoutWindow(*wanted);
            emit topWanted(*wanted);
        }
}

void WindowedList::layoutWindow(int top) {
    // Two passes at most: the first may learn heights that change the window.
    for (int pass = 0; pass < 2; ++pass) {
        ListWindow window(items_, height_, spacing_, measured_);
        const auto [first, end] = window.drawn(top);
        std::map<std::string, std::size_t> used;
        drawn_.clear();
        bool learned = false;
        for (int i = first; i < end; ++i) {
            const auto& item = items_[static_cast<std::size_t>(i)];
            auto& cells = pool_[item.sizeKey];
            std::size_t& next = used[item.sizeKey];
            if (next == cells.size()) cells.push_back(make_(item, this));
            QWidget* cell = cells[next++];
            // Bound before it is measured, because the size hint can depend on the item's content.
            bind_(cell, item);
            const double measuredHeight = cell->sizeHint().height();
            auto known = measured_.find(item.sizeKey);
            if (known == measured_.end() || known->second != measuredHeight) {
                measured_[item.sizeKey] = measuredHeight;
                learned = true;
            }
            drawn_.emplace_back(i, cell);
        }
        // `used[key]` starts at 0 for a key this pass did not draw, so all cells of that key are
        // hidden.
        for (auto& [key, cells] : pool_)
            for (std::size_t i = used[key]; i < cells.size(); ++i) cells[i]->hide();
        if (!learned) break;
    }
    contentHeight_ = 0;
    for (std::size_t i = 0; i < drawn_.size(); ++i)
        contentHeight_ += drawn_[i].second->sizeHint().height() + (i > 0 ? spacing_ : 0);
    place();
    updateGeometry();
}

void WindowedList::place() {
    double y = 0;
    for (const auto& [index, cell] : drawn_) {
        const int h = cell->sizeHint().height();
        cell->setGeometry(0, static_cast<int>(y), width(), h);
        cell->show();
        y += h + spacing_;
    }
}

void WindowedList::resizeEvent(QResizeEvent*) { place(); }

QSize WindowedList::sizeHint() const { return {width(), static_cast<int>(std::ceil(contentHeight_))}; }

}  // namespace tarnu
