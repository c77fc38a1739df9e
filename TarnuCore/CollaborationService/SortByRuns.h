#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tarnu {

// Sorts `items` as std::stable_sort does. A feed's entries are gathered as
// long runs already in time order, one way or the other (a member's batches
// of a day one after another, each batch's events in time order), so the
// runs are found and merged: a fortnight of one busy member is one run,
// where sorting it whole compared each entry some seventeen times.
template <class Item, class Before>
void sortByRuns(std::vector<Item>& items, Before before) {
    const std::size_t n = items.size();
    std::vector<std::size_t> bounds{0};
    for (std::size_t start = 0; start < n;) {
        std::size_t end = start + 1;
        if (end < n && before(items[end], items[start])) {
            // Strictly the wrong way round, so without equal items whose
            // order turning it would change.
            while (end < n && before(items[end], items[end - 1])) ++end;
            std::reverse(items.begin() + std::ptrdiff_t(start), items.begin() + std::ptrdiff_t(end));
        } else {
            while (end < n && !before(items[end], items[end - 1])) ++end;
        }
        bounds.push_back(end);
        start = end;
    }
    // Many short runs: a plain sort does no worse.
    if (bounds.size() > n / 16 + 2) {
        std::stable_sort(items.begin(), items.end(), before);
        return;
    }
    // Neighbouring runs merged pass by pass; a merge keeps the earlier run's
    // items first among equal ones.
    while (bounds.size() > 2) {
        std::vector<std::size_t> merged{0};
        for (std::size_t r = 0; r + 2 < bounds.size(); r += 2) {
            std::inplace_merge(items.begin() + std::ptrdiff_t(bounds[r]), items.begin() + std::ptrdiff_t(bounds[r + 1]),
                               items.begin() + std::ptrdiff_t(bounds[r + 2]), before);
            merged.push_back(bounds[r + 2]);
        }
        if ((bounds.size() - 1) % 2 == 1) merged.push_back(bounds.back());
        bounds = std::move(merged);
    }
}

}  // namespace tarnu
