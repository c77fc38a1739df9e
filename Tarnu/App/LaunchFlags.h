#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

// The command line of `tarnu`: argument 0 is the program path.
using LaunchArguments = std::vector<std::string>;

namespace LaunchFlags {

// A flag matches an argument only when the whole argument equals it
// (case-sensitive). The program path takes part in the search.
bool has(const LaunchArguments& arguments, std::string_view flag);
// Position of the first occurrence.
std::optional<std::size_t> position(const LaunchArguments& arguments, std::string_view flag);
// The `count` arguments right after the first occurrence; nothing when the
// flag is absent or fewer follow.
std::optional<std::vector<std::string>> valuesAfter(const LaunchArguments& arguments, std::string_view flag,
                                                    std::size_t count = 1);

// A launch is normal when no argument after the program path begins with
// "--", known flag or not, but for the "--rechunk" forms ("--rechunk",
// "--rechunk=<value>"), which only switch on re-chunking. A single hyphen
// does not count.
bool isNormalLaunch(const LaunchArguments& arguments);

// What a flag of the initialiser does once it matched.
enum class Action {
    addDrive,
    evict,
    removeDrive,
    importR2Env,
    listManifest,
    checkR2Keys,
    label,
    search,
    labelExisting,
    flipByte,
    selftestRestore,
    renderDrives,
    renderTeams,
    renderTrust,
    renderDriveAccess,
    renderCollab,
    renderOnboarding,
    renderProxyOffer,
    renderLauncher,
    renderAgents,
    motionGallery,
    showLauncher,
    showActivity,
    serviceSelftest,
    shareSelftest,
    shareRevoke,
};

// One flag that will act, with what it read from the command line.
struct Request {
    Action action;
    std::string flag;
    // The flag's first occurrence.
    std::size_t position = 0;
    // Its values: the output folder of a render, the path and offset of
    // "--flip-byte", the words of "--search", the pieces of "--share-revoke".
    std::vector<std::string> values;
    // "--render-proxy-offer": the file after "--thumbnail", anywhere in the
    // list, else the argument after its folder unless that is a flag.
    std::optional<std::string> thumbnail;

    bool operator==(const Request&) const = default;
};

// The flags of the application's start-up that act on this command line, in
// the fixed order they are acted on: the initialiser's table from
// "--add-drive" to "--render-agents", then "--motion-gallery",
// "--show-launcher" and "--show-activity". Each flag acts at most once; a flag
// whose values are missing (or, for "--flip-byte", whose offset is not a
// decimal integer) is left out without a word.
std::vector<Request> initialiserRequests(const LaunchArguments& arguments);

// The root model's self-test flags, in the order it starts them:
// "--service-selftest", "--share-selftest", "--share-revoke" (its value split
// on ",", empty pieces dropped; left out as the last argument).
std::vector<Request> rootModelRequests(const LaunchArguments& arguments);

// The flags that other parts of the application read at start-up (probes,
// update simulations, onboarding preview, re-chunking). They act on presence.
const std::vector<std::string_view>& otherStartupFlags();

// The options a terminal launch takes with a file each ("--passphrase-file",
// "--recovery-key-file"); they are taken out of the command line before it
// is judged a normal launch.
const std::vector<std::string_view>& terminalOptions();

// The first argument after the program path that begins with "--" and is
// none of the flags above (the two tables, "--thumbnail", the other start-up
// flags and the terminal's options) nor of `alsoKnown`; nothing when every one is known. The
// arguments after "--label" or "--search" are its files or words, flags
// among them included, and are not looked at.
std::optional<std::string> unknownFlag(const LaunchArguments& arguments,
                                       const std::vector<std::string_view>& alsoKnown = {});

}  // namespace LaunchFlags
}  // namespace tarnu
