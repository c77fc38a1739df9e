/*
 * Keeps the wording of the settings panes in one fixed table and answers look-ups and searches
 * from it. A pane's enum value is its position in the table, so the plain getters are array reads
 * through info(). A search runs from needleOf(), which cleans the query, to
 * visibleSettingsPanes(), which tests it against each pane's title and keywords.
 * visibleSettingsSections() then cuts the sidebar groups down to that result, and
 * firstSettingsMatch() takes its first entry. The tables never change once built, so the calls
 * need no particular order.
 */
#include "Tarnu/Settings/Kit/SettingsPane.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tarnu {
namespace {

// One table entry. The views point at string literals, which live as long as the program, so the
// getters can hand them out without copying. Entries must stand in the declaration order of
// SettingsPane: info() finds them by position, and a swapped pair would compile and show the wrong
// texts.
struct PaneInfo {
    std::string_view raw;
    std::string_view title;
    std::string_view subtitle;
    std::string_view symbol;
    // Only searched, in lower case. Adjacent literals are joined as they stand, so a piece that
    // goes on in the next line ends with a space; without it two words would run together.
    std::string_view keywords;
};

// Sentences that would name the Mac or Finder name what a Linux user sees;
// the keywords keep the design's words and gain the Linux ones.
constexpr std::array<PaneInfo, 15> panes{{
    {"account", "Account", "Who's signed in, and the computers on your account.", "person.crop.circle",
     "sign in sign out email apple google devices macs other macs computers other computers"},
    {"general", "General", "Updates, appearance and how Tarnu starts.", "slider.horizontal.3",
     "updates version what's new changelog login startup open at login connect shortcut hotkey appearance theme "
     "light dark welcome"},
    {"drives", "Drives", "The drives on this computer and how they show in the file manager.", "externaldrive",
     "drive finder sidebar volume eject disconnect connect mount new drive fork show in finder file manager fuse"},
    {"search", "Search", "Find any file by its name, or by what's in it.", "magnifyingglass",
     "index rebuild labels label photos videos content spotlight names"},
    {"notifications", "Notifications", "What Tarnu tells you about, and how.", "bell",
     "notifications mentions @ comments replies email digest alerts bell"},
    {"workspace", "Workspace", "Your workspace, its storage and recently deleted files.", "square.stack.3d.up",
     "personal name id storage space used quota versions recently deleted trash restore deleted files earlier "
     "versions delete workspace rename team"},
    {"team", "Team", "Who's in the workspace and what they changed.", "person.2",
     "team members people invite invitation join leave remove role admin owner fingerprint key activity changes "
     "history who changed recent"},
    {"uploads", "Uploads", "What's uploading, what's waiting, and when it goes.", "icloud.and.arrow.up",
     "upload uploading progress queue pending waiting wifi wi-fi hotspot metered low data failed retry upload "
     "anyway recent clear speed limit bandwidth throttle slow"},
    {"sharedLinks", "Shared links", "Links you've shared, and who can open them.", "link",
     "share link links password expiry turn off"},
    {"encryption", "Encryption", "Your vault key, passphrase and recovery key.", "lock",
     "vault passphrase change passphrase recovery key lock unlock end-to-end"},
    {"agents", "Agents", "Give scripts and agents access to one folder.", "key.horizontal",
     "agent agents server script ci claude codex automation folder access scoped key token join revoke s3 rclone "
     "command line cli"},
    {"permissions", "Permissions", "What this computer needs to allow for the drive to work.", "hand.raised",
     "allow approve system settings privacy extension fskit file system finder badges findersync login items "
     "background helper open at login turn on fuse file manager"},
    {"cache", "Cache", "Files kept on this computer so they open instantly.", "internaldrive",
     "space cache free up recent files staging disk"},
    {"advanced", "Advanced", "Status, logs and diagnostics.", "wrench.and.screwdriver",
     "status diagnostics logs re-check mount output debug r2 keys cloud spike file provider uninstall danger"},
    {"about", "About", "Version, website and feedback.", "info.circle", "version website feedback privacy copyright"},
}};

// The enum value is the index: account is 0, about is 14. at() throws std::out_of_range for a
// value cast from outside the enum, or for a new pane that has no table entry yet.
const PaneInfo& info(SettingsPane pane) { return panes.at(static_cast<std::size_t>(pane)); }

// Lower case by Unicode's rules, so a title typed with accents still matches.
icu::UnicodeString lowered(std::string_view text) {
    // The length is passed along because a string_view need not end in a null character.
    auto string = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    string.toLower(icu::Locale::getRoot());
    return string;
}

// Spaces and tabs, not line breaks: the Unicode space separators and U+0009.
bool isTrimmed(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

// Trims the query, then lower-cases it the same way lowered() treats the titles, so the two can be
// compared directly. Two spaces around "Wi-Fi" give "wi-fi"; a query of nothing but spaces and
// tabs gives an empty string.
icu::UnicodeString needleOf(std::string_view query) {
    auto string = icu::UnicodeString::fromUTF8(icu::StringPiece(query.data(), static_cast<std::int32_t>(query.size())));
    // Both are UTF-16 offsets, with `end` one past the last kept unit. They move by whole code
    // points, so a surrogate pair is never cut in half.
    std::int32_t start = 0, end = string.length();
    while (start < end && isTrimmed(string.char32At(start))) start = string.moveIndex32(start, 1);
    // Looks at the code point just before `end` and steps back while it is blank. The `end >
    // start` test stops the loop when the first one has already used up the text.
    while (end > start) {
        const std::int32_t before = string.moveIndex32(end, -1);
        if (!isTrimmed(string.char32At(before))) break;
        end = before;
    }
    icu::UnicodeString needle(string, start, end - start);
    needle.toLower(icu::Locale::getRoot());
    return needle;
}

}  // namespace

std::string_view rawValue(SettingsPane pane) { return info(pane).raw; }

// Compares against the table entry by entry, so "sharedLinks" is found while "sharedlinks" and an
// empty text give nothing. A caller reading back a stored value has to handle that.
std::optional<SettingsPane> settingsPaneFromRawValue(std::string_view text) {
    for (SettingsPane pane : allSettingsPanes)
        if (info(pane).raw == text) return pane;
    return std::nullopt;
}

std::string_view title(SettingsPane pane) { return info(pane).title; }
std::string_view subtitle(SettingsPane pane) { return info(pane).subtitle; }
std::string_view symbol(SettingsPane pane) { return info(pane).symbol; }
std::string_view keywords(SettingsPane pane) { return info(pane).keywords; }

const std::vector<SettingsSection>& settingsSections() {
    using P = SettingsPane;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<SettingsSection> sections{
        {"Tarnu", {P::general, P::drives, P::search, P::notifications}},
        {"Workspace", {P::workspace, P::team, P::uploads, P::sharedLinks}},
        {"Privacy", {P::encryption, P::agents, P::permissions}},
        {"This Computer", {P::cache, P::advanced}},
    };
    return sections;
}

std::vector<SettingsPane> visibleSettingsPanes(std::string_view query) {
    const icu::UnicodeString needle = needleOf(query);
    // Answered before the search because a blank query means no filter at all.
    if (needle.isEmpty()) return {allSettingsPanes.begin(), allSettingsPanes.end()};
    std::vector<SettingsPane> visible;
    for (SettingsPane pane : allSettingsPanes) {
        icu::UnicodeString haystack = lowered(info(pane).title);
        // The space keeps the title's last word apart from the first keyword, and lets a query
        // span both: "general updates" finds General.
        haystack.append(u' ').append(lowered(info(pane).keywords));
        // A plain substring test, so part of a word is enough: "fuse" leaves drives and
        // permissions.
        if (haystack.indexOf(needle) >= 0) visible.push_back(pane);
    }
    return visible;
}

// Order comes from settingsSections(), not from `visible`. For "privacy" the visible panes are
// permissions and about; the result is the one section "Privacy" holding permissions, since about
// belongs to no section.
std::vector<SettingsSection> visibleSettingsSections(const std::vector<SettingsPane>& visible) {
    std::vector<SettingsSection> shown;
    for (const auto& section : settingsSections()) {
        SettingsSection kept{section.title, {}};
        for (SettingsPane pane : section.panes)
            if (std::find(visible.begin(), visible.end(), pane) != visible.end()) kept.panes.push_back(pane);
        if (!kept.panes.empty()) shown.push_back(std::move(kept));
    }
    return shown;
}

std::optional<SettingsPane> firstSettingsMatch(std::string_view query) {
    auto visible = visibleSettingsPanes(query);
    // front() on an empty vector is undefined, so a search without a match has to leave here. A
    // blank query selects account, the first pane.
    if (visible.empty()) return std::nullopt;
    return visible.front();
}

}  // namespace tarnu
