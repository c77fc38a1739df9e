/*
 * Keeps the text names of the launcher's commands, team actions and checklist steps, and derives
 * the place, the media word and the order that rows are shown with. Every enum has one table of
 * value and name pairs, and two small templates search it, one in each direction, so a name is
 * spelled in a single place. The functions work only on what they are passed, except the name
 * comparison, which builds one collator at its first call and keeps it for the rest of the run.
 */
#include "Tarnu/Launcher/LauncherRows.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <array>
#include <memory>

#include "Tarnu/Store/DriveLabels.h"

namespace tarnu {

namespace {

// The match is exact and by case: "quit" gives LauncherCommand::quit, "Quit" gives nullopt.
// Unknown text is an ordinary result, not an error.
template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [value, raw] : table)
        if (raw == text) return value;
    return std::nullopt;
}

// The returned view points at a string literal, so it stays valid for the whole run. A value
// without a table entry gives an empty view at run time, so a new enumerator needs its entry as
// well.
template <typename Enum, std::size_t N>
std::string_view toRaw(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
    for (const auto& [candidate, raw] : table)
        if (candidate == value) return raw;
    return {};
}

constexpr std::array<std::pair<LauncherCommand, std::string_view>, 8> commandNames{{
    {LauncherCommand::openDrive, "openDrive"},
    {LauncherCommand::connect, "connect"},
    {LauncherCommand::disconnect, "disconnect"},
    {LauncherCommand::moveBigFiles, "moveBigFiles"},
    {LauncherCommand::uploadActivity, "uploadActivity"},
    {LauncherCommand::showOnboarding, "showOnboarding"},
    {LauncherCommand::checkForUpdates, "checkForUpdates"},
    {LauncherCommand::quit, "quit"},
}};

constexpr std::array<std::pair<DriveCommand, std::string_view>, 3> driveCommandNames{{
    {DriveCommand::open, "open"},
    {DriveCommand::eject, "eject"},
    {DriveCommand::fork, "fork"},
}};

constexpr std::array<std::pair<LauncherTeamCommand::Action, std::string_view>, 6> teamActionNames{{
    {LauncherTeamCommand::Action::open, "open"},
    {LauncherTeamCommand::Action::eject, "eject"},
    {LauncherTeamCommand::Action::invite, "invite"},
    {LauncherTeamCommand::Action::recent, "recent"},
    {LauncherTeamCommand::Action::setUp, "setUp"},
    {LauncherTeamCommand::Action::onboarding, "onboarding"},
}};

constexpr std::array<std::pair<ChecklistItem, std::string_view>, 5> checklistNames{{
    {ChecklistItem::driveExtension, "driveExtension"},
    {ChecklistItem::vault, "vault"},
    {ChecklistItem::firstMove, "firstMove"},
    {ChecklistItem::findFile, "findFile"},
    {ChecklistItem::shortcut, "shortcut"},
}};

}  // namespace

std::string_view rawValue(LauncherCommand command) { return toRaw(commandNames, command); }
std::optional<LauncherCommand> launcherCommandFromRawValue(std::string_view text) {
    return fromRaw(commandNames, text);
}
// The switch names every command and has no default, which lets a compiler warning point here when
// one is added. The return after it is reached only by a value outside the enumerators.
bool isDriveCommand(LauncherCommand command) {
    switch (command) {
        case LauncherCommand::openDrive:
        case LauncherCommand::connect:
        case LauncherCommand::disconnect:
        case LauncherCommand::moveBigFiles:
        case LauncherCommand::uploadActivity:
            return true;
        case LauncherCommand::showOnboarding:
        case LauncherCommand::checkForUpdates:
        case LauncherCommand::quit:
            return false;
    }
    return false;
}

std::string_view rawValue(DriveCommand command) { return toRaw(driveCommandNames, command); }
std::optional<DriveCommand> driveCommandFromRawValue(std::string_view text) { return fromRaw(driveCommandNames, text); }
std::string_view rawValue(LauncherTeamCommand::Action action) { return toRaw(teamActionNames, action); }
std::string_view rawValue(ChecklistItem item) { return toRaw(checklistNames, item); }

// With drive name "Main", the path "Travel/Kyoto/map.jpg" gives "Main/Travel/Kyoto" and "map.jpg"
// gives "Main". A slash in first place counts as no folder, so the result does not end in a bare
// "/".
std::string LauncherRow::location() const {
    if (const auto* candidate = as<Mover::Candidate>(); kind == Kind::local && candidate)
        return candidate->folderPath();
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return driveName;
    return driveName + "/" + path.substr(0, slash);
}

std::string mediaWord(std::string_view name) {
    auto kind = DriveLabels::kind(name);
    if (!kind) return "File";
    switch (*kind) {
        case DriveLabels::Kind::photo:
            return "Photo";
        case DriveLabels::Kind::video:
            return "Video";
        case DriveLabels::Kind::screenshot:
            return "Screenshot";
    }
    return "File";
}

}  // namespace tarnu

namespace tarnu {

// Equal names give false both ways round, as sorting requires.
bool localizedLess(std::string_view a, std::string_view b) {
    static std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The C locale's collation orders by code point, capitals first;
        // a person reading names expects the root collation there.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getName()) == "en_US_POSIX" || !*locale.getLanguage())
            locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !made) return std::unique_ptr<icu::Collator>();
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return made;
    }();
    // A collator that could not be made stays null, so all later calls compare bytes too: "10"
    // then sorts before "2".
    if (!collator) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    auto order = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                       icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) return a < b;
    return order == UCOL_LESS;
}

}  // namespace tarnu
