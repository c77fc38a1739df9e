#pragma once

// The developer flags that run while the application starts ("--probe",
// "--store-key", "--delete-key", "--check-vault"), and the developer log every
// probe and self-test of the application reports to.

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/App/LaunchFlags.h"
#include "TarnuCore/Platform/SharedKeychain.h"

namespace tarnu {

inline constexpr std::string_view probeLogName = "app-probe.log";
inline constexpr std::string_view masterKeyAccount = "nrrko-kqbjwi";

// Replaces <container>/<name> with the lines, each ended by a line feed.
// Nothing happens for no lines or no container; a failed write is ignored.
void writeProbeReport(const std::vector<std::string>& lines, const std::optional<std::filesystem::path>& container,
                      std::string_view name = probeLogName);

// Where the harness reads and writes.
struct ProbeContext {
    const SharedKeychain& keychain;
    std::optional<std::filesystem::path> container;
    // "--store-key ACCOUNT -" reads the key's hex text from here.
    std::istream& standardInput;
};

// Acts on every probe flag in command-line order and answers the report.
//
// "--store-key ACCOUNT SOURCE" never takes the key itself on the command line,
// where every user of the machine can read it: SOURCE is "-" for standard
// input, or a regular file of this user that nobody else may read or write
// (mode 0600 or stricter) holding the hex text.
std::vector<std::string> probeFlagsReport(const LaunchArguments& arguments, const ProbeContext& context);

// The report above, written to the developer log; with none of the flags the
// log is left untouched.
void runProbeFlags(const LaunchArguments& arguments, const ProbeContext& context);

}  // namespace tarnu
