#include <gtest/gtest.h>

#include <QWidget>
#include <set>

#include "Tarnu/Launcher/WindowedList.h"

namespace tarnu::test {
namespace {

using Item = LauncherListItem;

Item header(std::string id, double estimate = 30) { return {id, std::nullopt, id, false, false, "header", estimate}; }
Item row(int index, double estimate = 30, std::string key = "row") {
    return {"r" + std::to_string(index), index, {}, false, false, std::move(key), estimate};
}

// A list of `rows` rows of `estimate`, none measured.
std::vector<Item> rows(int count, double estimate = 30) {
    std::vector<Item> items;
    for (int i = 0; i < count; ++i) items.push_back(row(i, estimate));
    return items;
}

struct WindowCase {
    const char* name;
    std::vector<Item> items;
    double height;
    int top;
    std::pair<int, int> drawn;
    int maxTop;
};

// Spacing 0 throughout, so a 120-point window holds exactly four 30-point items.
TEST(ListWindow, DrawsTheRunThatFits) {
    const std::map<std::string, double> none;
    const std::vector<WindowCase> cases{
        {"empty list", {}, 120, 0, {0, 0}, 0},
        {"all fit", rows(3), 120, 0, {0, 3}, 0},
        {"a tall first item is drawn alone", {row(0, 500), row(1)}, 120, 0, {0, 1}, 1},
        {"no header left at the bottom", {header("A"), row(1), row(2), header("B"), row(4)}, 120, 0, {0, 3}, 1},
        {"a header may end the list itself", {row(0), row(1), row(2), header("B")}, 120, 0, {0, 4}, 0},
        {"a top past the limit draws the limit", rows(10), 120, 50, {6, 10}, 6},
        {"a negative top draws from the first", rows(10), 120, -3, {0, 4}, 6},
    };
    for (const auto& c : cases) {
        ListWindow window(c.items, c.height, 0, none);
        EXPECT_EQ(window.drawn(c.top), c.drawn) << c.name;
        EXPECT_EQ(window.maxTop(), c.maxTop) << c.name;
    }
}

struct SelectionCase {
    const char* name;
    std::optional<int> selected;
    int top;
    std::optional<int> wanted;
};

TEST(ListWindow, MovesOnlyToShowTheSelection) {
    const std::map<std::string, double> none;
    // header, 3 rows, header, 6 rows: twelve 30-point items in 120 points.
    std::vector<Item> items{header("A"), row(1), row(2), row(3), header("B")};
    for (int i = 5; i < 12; ++i) items.push_back(row(i));
    ListWindow window(items, 120, 0, none);
    const std::vector<SelectionCase> cases{
        {"inside the window", 2, 0, std::nullopt},
        {"none", std::nullopt, 3, std::nullopt},
        {"outside the items", 40, 3, std::nullopt},
        {"negative", -1, 3, std::nullopt},
        {"below: down by whole items, just far enough", 6, 0, 3},
        {"above, first row under a header: the header comes along", 5, 8, 4},
        {"above, a row inside a section", 6, 8, 6},
        {"the first item", 0, 8, 0},
        {"the last item", 11, 0, 8},
        {"a top past the limit is written back as the limit", 10, 50, 8},
    };
    for (const auto& c : cases) EXPECT_EQ(window.topShowing(c.selected, c.top), c.wanted) << c.name;
}

TEST(ListWindow, EstimatesUntilAKeyIsMeasured) {
    const auto items = rows(10, 30);
    std::map<std::string, double> measured;
    EXPECT_EQ(ListWindow(items, 120, 0, measured).drawn(0), std::make_pair(0, 4));
    measured["row"] = 60;
    EXPECT_EQ(ListWindow(items, 120, 0, measured).drawn(0), std::make_pair(0, 2));
    // Spacing counts between items.
    EXPECT_EQ(ListWindow(items, 120, 2, {}).drawn(0), std::make_pair(0, 3));
}

// A cell 40 points high, as launcher rows have a fixed height.
class FixedCell : public QWidget {
  public:
    using QWidget::QWidget;
    QSize sizeHint() const override { return {10, 40}; }
};

// Cells of a fixed height, counted as they are made.
class CountingList {
  public:
    int made = 0;
    std::set<QWidget*> everMade;
    WindowedList list{120, 0,
                      [this](const Item&, QWidget* parent) {
                          ++made;
                          auto* cell = new FixedCell(parent);
                          everMade.insert(cell);
                          return cell;
                      },
                      [](QWidget* cell, const Item& item) { cell->setObjectName(QString::fromStdString(item.id)); }};
    std::vector<int> tops, limits;
    CountingList() {
        list.resize(600, 400);
        QObject::connect(&list, &WindowedList::topWanted, [this](int top) { tops.push_back(top); });
        QObject::connect(&list, &WindowedList::limitChanged, [this](int limit) { limits.push_back(limit); });
    }
};

// Ten thousand rows build only the window's cells, and moving the window
// reuses them instead of making more.
TEST(WindowedList, BuildsOnlyTheWindowFromAPool) {
    CountingList counted;
    counted.list.setItems(rows(10'000, 30), 0, 0);
    // Estimated 30, measured 40: three fit in 120 points once measured.
    EXPECT_EQ(counted.list.drawnCount(), 3);
    EXPECT_LE(counted.made, 4);
    EXPECT_EQ(counted.list.measured().at("row"), 40);
    const int made = counted.made;
    for (int top : {1, 500, 9'997, 42}) {
        counted.list.setItems(counted.list.items(), std::nullopt, top);
        EXPECT_EQ(counted.list.drawnCount(), 3);
    }
    EXPECT_EQ(counted.made, made);
    EXPECT_EQ(counted.list.cellFor(42)->objectName(), "r42");
    EXPECT_EQ(counted.list.cellFor(41), nullptr);
    EXPECT_DOUBLE_EQ(counted.list.contentHeight(), 120);
}

// The limit is written once when first shown and again only on change; the
// selection moving below the window asks for a new top.
TEST(WindowedList, WritesLimitOnceAndTopForTheSelection) {
    CountingList counted;
    counted.list.setItems(rows(10), 0, 0);
    counted.list.setItems(rows(10), 0, 0);
    EXPECT_EQ(counted.limits, std::vector<int>{7});
    EXPECT_TRUE(counted.tops.empty());
    counted.list.setItems(rows(10), 9, 0);
    EXPECT_EQ(counted.tops, std::vector<int>{7});
    EXPECT_EQ(counted.list.cellFor(9)->objectName(), "r9");
    counted.list.setItems(rows(4), 0, 0);
    EXPECT_EQ(counted.limits, (std::vector<int>{7, 1}));
    counted.list.setItems({}, std::nullopt, 0);
    EXPECT_EQ(counted.limits, (std::vector<int>{7, 1, 0}));
    EXPECT_EQ(counted.list.drawnCount(), 0);
}

// A new selection or top over the items held answers exactly as the same
// items given again: the same window, tops asked for and limits written.
TEST(WindowedList, ASelectionOverHeldItemsActsAsTheSameItemsGivenAgain) {
    std::vector<Item> items{header("A"), row(1), row(2), header("B")};
    for (int i = 4; i < 40; ++i) items.push_back(row(i));
    struct Step {
        std::optional<int> selected;
        int top;
    };
    // Below, inside and above the window, none, a negative top and one past the end.
    const std::vector<Step> steps{{1, 0}, {2, 0}, {30, 0}, {30, 27}, {1, 27}, {std::nullopt, 5}, {39, -3}, {0, 99}};
    CountingList given, held;
    given.list.setItems(items, 0, 0);
    held.list.setItems(items, 0, 0);
    const Item* kept = held.list.items().data();
    for (const auto& step : steps) {
        given.list.setItems(items, step.selected, step.top);
        held.list.setSelection(step.selected, step.top);
        EXPECT_EQ(held.tops, given.tops);
        EXPECT_EQ(held.limits, given.limits);
        ASSERT_EQ(held.list.drawnCount(), given.list.drawnCount());
        for (int i = 0; i < static_cast<int>(items.size()); ++i)
            EXPECT_EQ(held.list.cellFor(i) != nullptr, given.list.cellFor(i) != nullptr) << i;
    }
    EXPECT_EQ(held.list.items().data(), kept);
}

}  // namespace
}  // namespace tarnu::test
