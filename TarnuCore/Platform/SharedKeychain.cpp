#include "TarnuCore/Platform/SharedKeychain.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>

#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {
namespace {

constexpr std::string_view keychainFolder = "keychain";

bool keptAsIs(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

const char* message(KeychainStatus status) {
    switch (status) {
        case KeychainStatusCode::success:
            return "No error.";
        case KeychainStatusCode::io:
            return "I/O error.";
        case KeychainStatusCode::param:
            return "One or more parameters passed to a function were not valid.";
        case KeychainStatusCode::notAvailable:
            return "No keychain is available.";
        case KeychainStatusCode::duplicateItem:
            return "The specified item already exists in the keychain.";
        case KeychainStatusCode::itemNotFound:
            return "The specified item could not be found in the keychain.";
        default:
            return nullptr;
    }
}

// Opens the folder of `service`; with `create` the folders are made (and kept)
// private. A missing folder without `create` is itemNotFound.
KeychainStatus openServiceFolder(const std::optional<std::filesystem::path>& container, std::string_view service,
                                 bool create, UniqueFd& folder) {
    if (!container) return KeychainStatusCode::notAvailable;
    if (!isSafePathComponent(service)) return KeychainStatusCode::param;
    UniqueFd root(::open(container->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return KeychainStatusCode::notAvailable;
    std::error_code error;
    auto keychain = openDirectoryAt(root.get(), keychainFolder, create, 0700, error);
    if (keychain) folder = openDirectoryAt(keychain.get(), service, create, 0700, error);
    if (!folder)
        return error == std::errc::no_such_file_or_directory ? KeychainStatusCode::itemNotFound
                                                             : KeychainStatusCode::io;
    if (create && (::fchmod(keychain.get(), 0700) != 0 || ::fchmod(folder.get(), 0700) != 0))
        return KeychainStatusCode::io;
    return KeychainStatusCode::success;
}

}  // namespace

SharedKeychain::SharedKeychain(std::optional<std::filesystem::path> container, std::string service)
    : container_(std::move(container)), service_(std::move(service)) {}

SharedKeychain::SharedKeychain() : SharedKeychain(sharedContainerURL()) {}

KeychainQuery SharedKeychain::query(std::string_view account) const {
    return {std::string(genericPasswordClass), service_, std::string(account), std::string(accessGroup), true};
}

std::string SharedKeychain::encodeAccount(std::string_view account) {
    if (account.empty()) return "%";
    std::string name;
    for (unsigned char c : account) {
        if (keptAsIs(c))
            name += static_cast<char>(c);
        else
            name += fmt::format("%{:02X}", c);
    }
    return name;
}

SharedKeychain::ReadResult SharedKeychain::read(std::string_view account) const {
    UniqueFd folder;
    if (auto status = openServiceFolder(container_, service_, false, folder)) return {std::nullopt, status};
    auto name = encodeAccount(account);
    if (name.size() > NAME_MAX) return {std::nullopt, KeychainStatusCode::itemNotFound};
    std::error_code error;
    auto data = readFileAt(folder.get(), name, error);
    if (!data)
        return {std::nullopt, error == std::errc::no_such_file_or_directory ? KeychainStatusCode::itemNotFound
                                                                            : KeychainStatusCode::io};
    return {std::move(data), KeychainStatusCode::success};
}

KeychainStatus SharedKeychain::write(ByteView data, std::string_view account) const {
    auto name = encodeAccount(account);
    if (name.size() > NAME_MAX) return KeychainStatusCode::param;
    UniqueFd folder;
    if (auto status = openServiceFolder(container_, service_, true, folder)) return status;
    return writeFileAtomicallyAt(folder.get(), name, data, 0600) ? KeychainStatusCode::io : KeychainStatusCode::success;
}

KeychainStatus SharedKeychain::remove(const KeychainQuery& query) const {
    auto name = encodeAccount(query.account);
    if (name.size() > NAME_MAX) return KeychainStatusCode::itemNotFound;
    UniqueFd folder;
    if (auto status = openServiceFolder(container_, query.service, false, folder)) return status;
    auto error = removeAt(folder.get(), name);
    if (!error) return KeychainStatusCode::success;
    return error == std::errc::no_such_file_or_directory ? KeychainStatusCode::itemNotFound : KeychainStatusCode::io;
}

std::string SharedKeychain::describe(KeychainStatus status) {
    auto text = message(status);
    return fmt::format("{} ({})", status, text ? text : "?");
}

}  // namespace tarnu
