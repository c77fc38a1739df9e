/*
 * Turns a flat run of launcher rows into list items, putting a header item in wherever the section
 * changes. sectionOf assigns each row a section, sectionHeaderText gives the wording, and
 * listItems walks the rows once, comparing each section with the one before it. Rows are neither
 * sorted nor grouped here, so where the headers fall depends wholly on the order of the rows
 * passed in. No state is kept between calls.
 */
#include "Tarnu/Launcher/LauncherSections.h"

namespace tarnu {

LauncherSection sectionOf(const LauncherRow& row) {
    using Case = LauncherSection::Case;
    using Kind = LauncherRow::Kind;
    // A heading carried by the row itself wins over its kind, so this test has to come first.
    if (row.heading) return {Case::heading, *row.heading};
    // Only the recent and setUp actions give the section the team's name. A team row with another
    // action, or with no team command, goes on to the switch and lands under Drive.
    if (row.kind == Kind::team)
        if (const auto* command = row.as<LauncherTeamCommand>())
            if (command->action == LauncherTeamCommand::Action::recent ||
                command->action == LauncherTeamCommand::Action::setUp)
                return {Case::recentIn, command->teamName};
    switch (row.kind) {
        case Kind::item:
            // A heading with empty text makes listItems draw no header, yet it still ends the
            // section before it.
            return {Case::heading, {}};
        case Kind::page: {
            const auto* page = row.as<LauncherPage>();
            return {page && page->which == LauncherPage::Case::team ? Case::teams : Case::drive, {}};
        }
        case Kind::command: {
            const auto* command = row.as<LauncherCommand>();
            // A command row goes under the app's own section only if it holds a command that is
            // not a drive command; a missing command falls back to Drive.
            return {command && !isDriveCommand(*command) ? Case::app : Case::drive, {}};
        }
        case Kind::drive:
        case Kind::team:
            return {Case::drive, {}};
        case Kind::setup:
            return {Case::setup, {}};
        case Kind::application:
            return {Case::applications, {}};
        case Kind::settings:
            return {Case::settings, {}};
        case Kind::collection:
            return {Case::collections, {}};
        case Kind::file:
        case Kind::folder:
        case Kind::local:
            break;
    }
    return {Case::recent, {}};
}

std::string sectionHeaderText(const LauncherSection& section) {
    using Case = LauncherSection::Case;
    switch (section.which) {
        case Case::heading:
            return section.text;
        case Case::recentIn:
            return "Recent in " + section.text;
        case Case::setup:
            return "Get started";
        case Case::collections:
            return "Collections";
        case Case::drive:
            return "Drive";
        case Case::teams:
            return "Teams";
        case Case::app:
            return "Tarnu";
        case Case::settings:
            return "Settings";
        case Case::applications:
            return "Applications";
        case Case::recent:
            break;
    }
    return "Recent";
}

bool isCompactRow(const LauncherRow& row) {
    using Kind = LauncherRow::Kind;
    switch (row.kind) {
        case Kind::file:
        case Kind::folder:
        case Kind::local:
        case Kind::collection:
        case Kind::setup:
            return false;
        default:
            return true;
    }
}

std::vector<LauncherListItem> listItems(const std::vector<LauncherRow>& rows, bool headers) {
    std::vector<LauncherListItem> items;
    items.reserve(rows.size());
    std::optional<LauncherSection> previous;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (headers) {
            auto section = sectionOf(row);
            // The first row always differs, because previous is still empty. Rows of kind drive,
            // drive, settings give five items: a Drive header, two rows, a Settings header and one
            // row.
            if (section != previous) {
                const std::string text = sectionHeaderText(section);
                if (section.which == LauncherSection::Case::setup)
                    items.push_back(
                        {"header:setup", std::nullopt, {}, true, false, "checklist", checklistHeaderHeight});
                else if (!text.empty())
                    items.push_back({"header:" + text, std::nullopt, text, false, false, "header", headerHeight});
            }
            previous = std::move(section);
        }
        const double estimate = isCompactRow(row) ? compactRowHeight : rowHeight;
        // The item keeps the row's index in rows, which falls behind its own place in the list
        // once a header precedes it. The size key names the height, "row44" or "row50".
        items.push_back({row.id,
                         static_cast<int>(i),
                         {},
                         false,
                         false,
                         "row" + std::to_string(static_cast<int>(estimate)),
                         estimate});
    }
    return items;
}

std::optional<int> nextSetupIndex(const std::vector<LauncherRow>& rows, bool showingDefaults) {
    if (!showingDefaults) return std::nullopt;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].kind == LauncherRow::Kind::setup) return static_cast<int>(i);
    return std::nullopt;
}

}  // namespace tarnu
