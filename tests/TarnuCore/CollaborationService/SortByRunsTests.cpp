#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "TarnuCore/CollaborationService/SortByRuns.h"

namespace tarnu {
namespace {

// Items compared by their first half only; the second says where each came
// from, so a result that put equal items out of their order differs.
using Item = std::pair<int, int>;
bool later(const Item& a, const Item& b) { return a.first > b.first; }

std::vector<Item> tagged(const std::vector<int>& keys) {
    std::vector<Item> items;
    for (std::size_t i = 0; i < keys.size(); ++i) items.emplace_back(keys[i], int(i));
    return items;
}

TEST(SortByRuns, GivesWhatAStableSortGives) {
    std::mt19937 random(11);
    std::vector<std::vector<int>> cases{
        {},
        {5},
        {1, 2, 3, 4, 5, 6, 7, 8},              // one run the wrong way round
        {8, 7, 7, 6, 6, 6, 1},                 // one run in order, with equal items
        {1, 2, 3, 3, 4},                       // the wrong way round but for two equal items
        {3, 3, 3, 3},                          // all equal
        {1, 2, 3, 9, 8, 7, 4, 5, 6, 2, 2, 1},  // runs both ways
    };
    // Runs of several members' batches: rising stretches of random lengths
    // over overlapping times, equal times across them; an odd count of runs
    // too.
    for (int runs : {2, 3, 7, 64}) {
        std::vector<int> keys;
        for (int r = 0; r < runs; ++r) {
            int at = int(random() % 50);
            for (int k = 0, length = 1 + int(random() % 300); k < length; ++k)
                keys.push_back(at += 1 + int(random() % 3));
        }
        cases.push_back(keys);
    }
    // No order at all: the plain sort's way.
    std::vector<int> shuffled;
    for (int k = 0; k < 5000; ++k) shuffled.push_back(int(random() % 100));
    cases.push_back(shuffled);

    for (const auto& keys : cases) {
        auto expected = tagged(keys), sorted = expected;
        std::stable_sort(expected.begin(), expected.end(), later);
        sortByRuns(sorted, later);
        EXPECT_EQ(sorted, expected) << keys.size() << " items";
    }
}

}  // namespace
}  // namespace tarnu
