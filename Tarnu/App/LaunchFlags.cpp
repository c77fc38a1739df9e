/*
 * Translates the command line into requests by looking each known flag up in two fixed tables. For
 * each row, match finds the flag's first occurrence and reads its values in the manner the row
 * names; requests collects the matches in table order. isNormalLaunch and unknownFlag judge the
 * same arguments as a whole: the first asks whether any flag is present, the second whether one is
 * unfamiliar. A flag added to a table is therefore known to unknownFlag without further work,
 * while one handled elsewhere has to be listed in otherStartupFlags or terminalOptions.
 */
#include "Tarnu/App/LaunchFlags.h"

#include <algorithm>
#include <charconv>

namespace tarnu::LaunchFlags {

namespace {

// How a row reads its values.
enum class Values { none, one, two, words, revokeList };

// One flag, the action it asks for and the way its values are read. The position of a row in its
// table decides when its request comes, whatever the order on the command line.
struct Row {
    std::string_view flag;
    Action action;
    Values values;
};

// The initialiser's table, in the order its flags are acted on.
constexpr Row initialiserTable[] = {
    {"--add-drive", Action::addDrive, Values::none},
    {"--evict", Action::evict, Values::none},
    {"--remove-drive", Action::removeDrive, Values::none},
    {"--import-r2-env", Action::importR2Env, Values::one},
    {"--list-manifest", Action::listManifest, Values::none},
    {"--check-r2-keys", Action::checkR2Keys, Values::none},
    {"--label", Action::label, Values::none},
    {"--search", Action::search, Values::words},
    {"--label-existing", Action::labelExisting, Values::none},
    {"--flip-byte", Action::flipByte, Values::two},
    {"--selftest-restore", Action::selftestRestore, Values::none},
    {"--render-drives", Action::renderDrives, Values::one},
    {"--render-teams", Action::renderTeams, Values::one},
    {"--render-trust", Action::renderTrust, Values::one},
    {"--render-drive-access", Action::renderDriveAccess, Values::one},
    {"--render-collab", Action::renderCollab, Values::one},
    {"--render-onboarding", Action::renderOnboarding, Values::one},
    {"--render-proxy-offer", Action::renderProxyOffer, Values::one},
    {"--render-launcher", Action::renderLauncher, Values::one},
    {"--render-agents", Action::renderAgents, Values::one},
    {"--motion-gallery", Action::motionGallery, Values::none},
    {"--show-launcher", Action::showLauncher, Values::none},
    {"--show-activity", Action::showActivity, Values::none},
};

// Kept apart from the initialiser's table because these requests are fetched by a separate call,
// rootModelRequests.
constexpr Row rootModelTable[] = {
    {"--service-selftest", Action::serviceSelftest, Values::none},
    {"--share-selftest", Action::shareSelftest, Values::none},
    {"--share-revoke", Action::shareRevoke, Values::revokeList},
};

// The whole text must be one number that fits a long long: "12x", "+5" and an empty text fail.
// "-1" passes, and flipByteProbe then refuses it as out of range.
bool isDecimal(const std::string& text) {
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool beginsWithTwoHyphens(const std::string& argument) { return argument.rfind("--", 0) == 0; }

// "--rechunk" and "--rechunk=<value>" only switch on the re-chunk pass of a
// launch that is otherwise normal: counted as flags they would stop the
// engine's clocks, and the pass would never run.
bool isRechunkForm(const std::string& argument) {
    // The equals sign is part of the prefix, so "--rechunks" is not taken for this flag.
    return argument == "--rechunk" || argument.rfind("--rechunk=", 0) == 0;
}

// Nothing is returned when the flag is absent or its required values are missing or malformed, so
// a half-typed flag yields no request.
std::optional<Request> match(const LaunchArguments& arguments, const Row& row) {
    auto at = position(arguments, row.flag);
    if (!at) return std::nullopt;
    Request request{row.action, std::string(row.flag), *at, {}, std::nullopt};
    switch (row.values) {
        // Flags with an optional or open-ended value are listed this way too. A bare
        // "--selftest-restore" thus still matches, and the reader of its arguments finds them
        // itself, as labelFilesProbe does from the position.
        case Values::none:
            break;
        case Values::one:
        case Values::two: {
            auto values = valuesAfter(arguments, row.flag, row.values == Values::one ? 1 : 2);
            if (!values) return std::nullopt;
            // Of the two values, the path comes first and the offset second.
            if (row.action == Action::flipByte && !isDecimal((*values)[1])) return std::nullopt;
            request.values = std::move(*values);
            break;
        }
        // With "--search tax --evict 2024" the words are "tax" and "2024", and "--evict" still
        // gives its own request.
        case Values::words:
            // Flags among the words are skipped, not an end of the words.
            std::copy_if(arguments.begin() + static_cast<std::ptrdiff_t>(*at) + 1, arguments.end(),
                         std::back_inserter(request.values),
                         [](const auto& word) { return !beginsWithTwoHyphens(word); });
            break;
        case Values::revokeList: {
            auto value = valuesAfter(arguments, row.flag);
            if (!value) return std::nullopt;
            const std::string& list = value->front();
            std::size_t start = 0;
            // Empty pieces are dropped: "a,,b," gives "a" and "b". A missing comma counts as one
            // at the end of the text, which closes the last piece, and stepping past it ends the
            // loop. A list of commas alone gives a request without values.
            while (start <= list.size()) {
                std::size_t comma = std::min(list.find(',', start), list.size());
                if (comma > start) request.values.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
            break;
        }
    }
    // An explicit "--thumbnail" wins over a picture placed after the folder. In the short form a
    // second value beginning with two hyphens is taken for the next flag, so "--render-proxy-offer
    // out --show-launcher" has no picture.
    if (row.action == Action::renderProxyOffer) {
        if (auto thumbnail = valuesAfter(arguments, "--thumbnail")) {
            request.thumbnail = thumbnail->front();
        } else if (auto pair = valuesAfter(arguments, row.flag, 2); pair && !beginsWithTwoHyphens((*pair)[1])) {
            // "--render-proxy-offer DIR IMAGE": the picture right after the folder.
            request.thumbnail = (*pair)[1];
        }
    }
    return request;
}

// Each row gives at most one request, however often its flag is repeated. "--search x --evict"
// yields the eviction first, because its row stands earlier.
template <std::size_t N>
std::vector<Request> requests(const LaunchArguments& arguments, const Row (&table)[N]) {
    std::vector<Request> out;
    for (const Row& row : table)
        if (auto request = match(arguments, row)) out.push_back(std::move(*request));
    return out;
}

}  // namespace

bool has(const LaunchArguments& arguments, std::string_view flag) { return position(arguments, flag).has_value(); }

// Compares whole arguments and answers the first match, counted from the program name at 0.
std::optional<std::size_t> position(const LaunchArguments& arguments, std::string_view flag) {
    auto found = std::find(arguments.begin(), arguments.end(), flag);
    if (found == arguments.end()) return std::nullopt;
    return static_cast<std::size_t>(found - arguments.begin());
}

std::optional<std::vector<std::string>> valuesAfter(const LaunchArguments& arguments, std::string_view flag,
                                                    std::size_t count) {
    auto at = position(arguments, flag);
    // The position is below the size, so the subtraction cannot wrap. Values are taken as they
    // stand, even when they begin with hyphens; a caller that minds has to check.
    if (!at || arguments.size() - *at - 1 < count) return std::nullopt;
    auto first = arguments.begin() + static_cast<std::ptrdiff_t>(*at) + 1;
    return std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(count));
}

bool isNormalLaunch(const LaunchArguments& arguments) {
    // The program name is skipped, and the minimum keeps the start inside an empty list. Unknown
    // flags count as well, while plain words and single-hyphen arguments leave the launch normal.
    return std::none_of(arguments.begin() + std::min<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(arguments.size())),
                        arguments.end(),
                        [](const std::string& argument) {
                            return beginsWithTwoHyphens(argument) && !isRechunkForm(argument);
                        });
}

std::vector<Request> initialiserRequests(const LaunchArguments& arguments) {
    return requests(arguments, initialiserTable);
}

std::vector<Request> rootModelRequests(const LaunchArguments& arguments) { return requests(arguments, rootModelTable); }

// None of these produces a request from the tables; the list is how unknownFlag comes to accept
// them.
const std::vector<std::string_view>& otherStartupFlags() {
    static const std::vector<std::string_view> flags = {"--probe",
                                                        "--store-key",
                                                        "--delete-key",
                                                        "--check-vault",
                                                        "--simulate-update-hold",
                                                        "--simulate-update-on-quit",
                                                        "--simulate-quit",
                                                        "--preview-step",
                                                        "--rechunk"};
    return flags;
}

const std::vector<std::string_view>& terminalOptions() {
    static const std::vector<std::string_view> options = {"--passphrase-file", "--recovery-key-file"};
    return options;
}

// Answers the first unfamiliar flag in command-line order, or nothing. `alsoKnown` lets a caller
// accept further flags for one call.
std::optional<std::string> unknownFlag(const LaunchArguments& arguments,
                                       const std::vector<std::string_view>& alsoKnown) {
    auto known = [&](std::string_view flag) {
        auto inTable = [&](const auto& table) {
            return std::any_of(std::begin(table), std::end(table), [&](const Row& row) { return row.flag == flag; });
        };
        const auto& others = otherStartupFlags();
        const auto& terminal = terminalOptions();
        // "--thumbnail" is named here because it only accompanies another flag and has no row of
        // its own.
        return inTable(initialiserTable) || inTable(rootModelTable) || flag == "--thumbnail" ||
               std::find(others.begin(), others.end(), flag) != others.end() ||
               std::find(terminal.begin(), terminal.end(), flag) != terminal.end() ||
               std::find(alsoKnown.begin(), alsoKnown.end(), flag) != alsoKnown.end();
    };
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!beginsWithTwoHyphens(argument)) continue;
        // The re-chunk form is tested separately, since "--rechunk=<value>" equals no listed flag.
        if (!known(argument) && !isRechunkForm(argument)) return argument;
        // What follows these two is free text or file names, so checking stops: "--label a --typo"
        // passes, while in "--typo --label a" the typo is reported.
        if (argument == "--label" || argument == "--search") break;
    }
    return std::nullopt;
}

}  // namespace tarnu::LaunchFlags
