#pragma once

// The vault restore self-test ("--selftest-restore [RECOVERY-KEY-FILE]"): it
// checks the vault's two safety refusals on this computer's real vault and
// puts vault.json and the stored master key back as they were.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/App/VaultKeeper.h"

namespace tarnu {

inline constexpr std::string_view selfTestLogName = "selftest.log";
// The shared defaults key that may replace the self-test's passphrase.
inline constexpr std::string_view selfTestPassphraseKey = "selfTestPassphrase";
// The whole report of a self-test that found the computer signed in.
inline constexpr std::string_view restoreSelfTestRefusal =
    "selftest: refused: signed in; sign out first, so that no vault of the self-test can reach the account";

// The passphrase both vault steps seal with: the shared defaults' value of
// selfTestPassphraseKey, else a fixed 13-character text.
std::string selfTestPassphrase(const std::optional<std::filesystem::path>& container);

// The recovery-key file named right after the first "--selftest-restore".
std::optional<std::filesystem::path> restoreSelfTestFile(const std::vector<std::string>& arguments);

// Runs the self-test and answers its report, the lines of selftest.log.
// While `signedIn` it touches nothing and answers restoreSelfTestRefusal
// alone. It works through a keeper without the service, so none of its
// vaults is ever uploaded. Blocks (key derivations, a ranged GET of the
// drive's test file); call from a worker.
std::vector<std::string> restoreSelfTestReport(const VaultKeeper::Places& places, std::uint32_t iterations,
                                               bool signedIn, std::string_view passphrase,
                                               const std::optional<std::filesystem::path>& recoveryFile,
                                               std::stop_token stop = {});

}  // namespace tarnu
