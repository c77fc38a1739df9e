#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Launcher/LauncherRows.h"
#include "Tarnu/Launcher/WindowedList.h"

// How the launcher's rows become the windowed list's items: which section a
// row is in, where headers go, and the two row heights.
namespace tarnu {

struct LauncherSection {
    enum class Case { heading, recentIn, setup, collections, drive, teams, app, settings, applications, recent };
    Case which = Case::recent;
    // The heading's text, or the team's name of `recentIn`.
    std::string text;
    bool operator==(const LauncherSection&) const = default;
};

LauncherSection sectionOf(const LauncherRow& row);
// The header text; empty for no header ("Get started" for the set-up rows,
// drawn as the checklist's own header).
std::string sectionHeaderText(const LauncherSection& section);
// Command, drive, team, application, settings, page and item rows are one line high.
bool isCompactRow(const LauncherRow& row);
inline constexpr double compactRowHeight = 44, rowHeight = 50, headerHeight = 34, checklistHeaderHeight = 40;

// The items for `rows`; headers only when `headers` (the home list and pages).
std::vector<LauncherListItem> listItems(const std::vector<LauncherRow>& rows, bool headers);
// The first set-up row while the home list shows: the suggested next step.
std::optional<int> nextSetupIndex(const std::vector<LauncherRow>& rows, bool showingDefaults);

}  // namespace tarnu
