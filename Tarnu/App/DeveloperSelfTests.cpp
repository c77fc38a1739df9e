/*
 * Works in three stages on the stored vault file and master key: copy, provoke, put back.
 * restoreSelfTestReport first reads both into memory, then has refusalOutcome turn each attempted
 * change into a report line, and last puts the earlier state back. The keychain is opened on the
 * same container the keeper is given, and the key's fingerprint is printed at each stage, so the
 * lines of a report can be compared with each other. The functions before it supply the passphrase
 * and the optional recovery-key file.
 */
#include "Tarnu/App/DeveloperSelfTests.h"

#include <fmt/format.h>

#include "Tarnu/App/DeveloperUtilities.h"
#include "Tarnu/App/LaunchFlags.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"

namespace tarnu {

namespace {

namespace fs = std::filesystem;

// Seals only the self-test's throw-away vaults, which are replaced by the
// backed-up ones before the test ends.
constexpr std::string_view defaultSelfTestPassphrase = "Selftest-2026";

// "refused (<why>)" for an operation that threw, else "ACCEPTED (bad)".
template <typename Operation>
std::string refusalOutcome(const SharedKeychain& keychain, Operation&& operation) {
    // The key is read again after the throw, not before the operation, so the fingerprint shows
    // what the refused operation left behind. It should equal the one in the backup line.
    try {
        operation();
    } catch (const std::exception& error) {
        return fmt::format("refused ({}); stored key now {}", error.what(),
                           dataFingerprintOrDash(keychain.read(personalKeyAccount).data));
    }
    return "ACCEPTED (bad)";
}

// The error code is dropped, so a caller learns no reason for a failed read.
std::optional<Bytes> readIfPresent(const std::optional<fs::path>& file) {
    if (!file) return std::nullopt;
    std::error_code error;
    return readFile(*file, error);
}

}  // namespace

std::string selfTestPassphrase(const std::optional<fs::path>& container) {
    if (container) {
        // Both opening the defaults and reading the value may throw. That case, a missing value
        // and an empty one all end at the built-in passphrase.
        try {
            if (auto value = SharedDefaults(*container).getString(selfTestPassphraseKey); value && !value->empty())
                return *value;
        } catch (const std::exception&) {
        }
    }
    return std::string(defaultSelfTestPassphrase);
}

std::optional<fs::path> restoreSelfTestFile(const std::vector<std::string>& arguments) {
    if (auto file = LaunchFlags::valuesAfter(arguments, "--selftest-restore")) return fs::path(file->front());
    return std::nullopt;
}

std::vector<std::string> restoreSelfTestReport(const VaultKeeper::Places& places, std::uint32_t iterations,
                                               bool signedIn, std::string_view passphrase,
                                               const std::optional<fs::path>& recoveryFile, std::stop_token stop) {
    // This comes before the keeper and the keychain are built, so a signed-in computer is left
    // untouched.
    if (signedIn) return {std::string(restoreSelfTestRefusal)};
    // No service: neither a creation nor a restore can upload its vault. No
    // own settings either: a wrongly accepted creation marks nothing as made here.
    VaultKeeper::Places isolated = places;
    isolated.ownDefaults.reset();
    const VaultKeeper keeper(isolated, nullptr, iterations);
    const SharedKeychain keychain(places.container);
    const auto vaultFile = keeper.vaultFileURL();
    // The backups live only in this function's memory and must be read before the first operation
    // below, which would replace what they hold if it were accepted.
    const auto vaultBackup = readIfPresent(vaultFile);
    const auto keyBackup = keychain.read(personalKeyAccount).data;
    std::vector<std::string> lines{fmt::format("selftest: backed up vault.json {} key {}",
                                               vaultBackup ? "true" : "false", dataFingerprintOrDash(keyBackup))};

    lines.push_back("create over a drive with files: " +
                    refusalOutcome(keychain, [&] { keeper.createVault(passphrase, std::nullopt, stop); }));
    // The key of a freshly generated vault is well formed but belongs to another vault, so the
    // restore gets past the parsing of the text.
    const std::string otherKey = Vault::generate().recoveryKey();
    lines.push_back("other vault's key: " +
                    refusalOutcome(keychain, [&] { keeper.restoreVault(otherKey, passphrase, stop); }));

    if (recoveryFile) {
        if (auto text = readIfPresent(*recoveryFile)) {
            try {
                const Vault vault = Vault::fromRecoveryKey(std::string(text->begin(), text->end()));
                // The answer has three states: no value means the check could not decide,
                // otherwise the bool is the verdict. A key text that throws while being parsed
                // adds no line at all.
                const auto opens = keeper.vaultOpensDrive(vault, stop);
                lines.push_back(std::string("recovery file opens drive: ") + (!opens   ? "can't tell"
                                                                              : *opens ? "yes"
                                                                                       : "no"));
            } catch (const std::exception&) {
            }
        }
    }

    // Exceptions derived from std::exception are caught in the steps above, so a refusal still
    // leads here.
    std::error_code ignored;
    if (vaultFile) {
        if (vaultBackup)
            writeFileAtomically(*vaultFile, *vaultBackup, 0600);
        else
            fs::remove(*vaultFile, ignored);
    }
    // A key that was absent at the start is removed again, so that one stored by an accepted
    // operation does not stay.
    if (keyBackup)
        keychain.write(*keyBackup, personalKeyAccount);
    else
        keychain.remove(keychain.query(personalKeyAccount));
    lines.push_back("selftest: restored previous key " + dataFingerprintOrDash(keychain.read(personalKeyAccount).data));
    return lines;
}

}  // namespace tarnu
