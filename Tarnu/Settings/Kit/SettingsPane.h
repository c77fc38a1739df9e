#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The panes of the settings window. Every screen names a pane by this value
// (the launcher's rows, the tray, the checklist, panes sending the person to
// another pane); the launcher keeps the raw value and reads it back. The
// declaration order is the order of `allSettingsPanes` and of search results.
enum class SettingsPane {
    account,
    general,
    drives,
    search,
    notifications,
    workspace,
    team,
    uploads,
    sharedLinks,
    encryption,
    agents,
    permissions,
    cache,
    advanced,
    about,
};

inline constexpr std::array<SettingsPane, 15> allSettingsPanes{
    SettingsPane::account,       SettingsPane::general,    SettingsPane::drives, SettingsPane::search,
    SettingsPane::notifications, SettingsPane::workspace,  SettingsPane::team,   SettingsPane::uploads,
    SettingsPane::sharedLinks,   SettingsPane::encryption, SettingsPane::agents, SettingsPane::permissions,
    SettingsPane::cache,         SettingsPane::advanced,   SettingsPane::about};

// The case name exactly as written ("sharedLinks", capital L).
std::string_view rawValue(SettingsPane pane);
// The pane whose raw value is exactly `text` (case-sensitive, no trimming).
std::optional<SettingsPane> settingsPaneFromRawValue(std::string_view text);

std::string_view title(SettingsPane pane);
std::string_view subtitle(SettingsPane pane);
// The symbol name the sidebar draws for the pane.
std::string_view symbol(SettingsPane pane);
// What the window's search looks through besides the title.
std::string_view keywords(SettingsPane pane);

// One labelled group of the sidebar; the account and about panes are in none.
struct SettingsSection {
    std::string_view title;
    std::vector<SettingsPane> panes;
    bool operator==(const SettingsSection&) const = default;
};
const std::vector<SettingsSection>& settingsSections();

// The panes the query leaves in the sidebar, in declaration order: the query
// without spaces and tabs at its ends, lower-cased, found anywhere in the
// pane's lower-cased title, a space and its keywords; all panes for a blank
// query.
std::vector<SettingsPane> visibleSettingsPanes(std::string_view query);
// The sections with only their visible panes; sections left empty are gone.
std::vector<SettingsSection> visibleSettingsSections(const std::vector<SettingsPane>& visible);
// What Return in the search field selects: the first visible pane, if any.
std::optional<SettingsPane> firstSettingsMatch(std::string_view query);

}  // namespace tarnu
