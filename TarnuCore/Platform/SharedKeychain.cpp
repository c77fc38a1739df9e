/*
 * Keeps secrets by service and account, in the Secret Service when there is one and else in files
 * under keychain/<service> in the container. Public calls that read or change items first ask
 * `secrets` for the store, which moves leftover files into it before handing it out. No store
 * sends the call to a file helper, a failed move ends it with that status, and otherwise the store
 * does the work. An account can have a plain item and two copies, local and synchronised, each
 * under its own file name. Statuses are tested as conditions, success being the false one.
 */
#include "TarnuCore/Platform/SharedKeychain.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <charconv>
#include <mutex>
#include <set>

#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/SecretServiceKeychain.h"
#include "TarnuCore/Platform/UnifiedLog.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {
namespace {

constexpr std::string_view keychainFolder = "keychain";

// Tests ASCII ranges, so the locale plays no part. Neither '.' nor '/' is kept: an encoded name
// cannot be a path, "." or "..", and the dot is free to set off the endings of the copies.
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
        case KeychainStatusCode::interactionNotAllowed:
            return "User interaction is not allowed.";
        default:
            return nullptr;
    }
}

// Opens the folder of `service`; with `create` the folders are made (and kept)
// private. A missing folder without `create` is itemNotFound.
KeychainStatus openServiceFolder(const std::optional<std::filesystem::path>& container, std::string_view service,
                                 bool create, UniqueFd& folder) {
    if (!container) return KeychainStatusCode::notAvailable;
    // The service is used as a folder name unescaped, unlike the account, so anything but a single
    // path component is refused before a folder is opened by it.
    if (!isSafePathComponent(service)) return KeychainStatusCode::param;
    // The container itself is not made here, even with `create`; only the two folders below it
    // are.
    UniqueFd root(::open(container->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return KeychainStatusCode::notAvailable;
    std::error_code error;
    auto keychain = openDirectoryAt(root.get(), keychainFolder, create, 0700, error);
    if (keychain) folder = openDirectoryAt(keychain.get(), service, create, 0700, error);
    if (!folder)
        return error == std::errc::no_such_file_or_directory ? KeychainStatusCode::itemNotFound
                                                             : KeychainStatusCode::io;
    // The mode given at creation does not touch a folder that is already there, so a writer sets
    // it again on both.
    if (create && (::fchmod(keychain.get(), 0700) != 0 || ::fchmod(folder.get(), 0700) != 0))
        return KeychainStatusCode::io;
    return KeychainStatusCode::success;
}

// A name longer than NAME_MAX cannot be on disk, so reading it is itemNotFound while writing it is
// param. An escaped byte takes three characters: 90 spaces make 270, over the Linux limit of 255.
SharedKeychain::ReadResult readFromFiles(const std::optional<std::filesystem::path>& container,
                                         std::string_view service, std::string_view account) {
    UniqueFd folder;
    if (auto status = openServiceFolder(container, service, false, folder)) return {std::nullopt, status};
    auto name = SharedKeychain::encodeAccount(account);
    if (name.size() > NAME_MAX) return {std::nullopt, KeychainStatusCode::itemNotFound};
    std::error_code error;
    auto data = readFileAt(folder.get(), name, error);
    if (!data)
        return {std::nullopt, error == std::errc::no_such_file_or_directory ? KeychainStatusCode::itemNotFound
                                                                            : KeychainStatusCode::io};
    return {std::move(data), KeychainStatusCode::success};
}

// The name is checked first, so an account that cannot be stored leaves no new folder behind. An
// existing item is replaced, not reported as a duplicate.
KeychainStatus writeToFiles(const std::optional<std::filesystem::path>& container, std::string_view service,
                            std::string_view account, ByteView data) {
    auto name = SharedKeychain::encodeAccount(account);
    if (name.size() > NAME_MAX) return KeychainStatusCode::param;
    UniqueFd folder;
    if (auto status = openServiceFolder(container, service, true, folder)) return status;
    return writeFileAtomicallyAt(folder.get(), name, data, 0600) ? KeychainStatusCode::io : KeychainStatusCode::success;
}

KeychainStatus removeFromFiles(const std::optional<std::filesystem::path>& container, std::string_view service,
                               std::string_view account) {
    auto name = SharedKeychain::encodeAccount(account);
    if (name.size() > NAME_MAX) return KeychainStatusCode::itemNotFound;
    UniqueFd folder;
    if (auto status = openServiceFolder(container, service, false, folder)) return status;
    auto error = removeAt(folder.get(), name);
    if (!error) return KeychainStatusCode::success;
    return error == std::errc::no_such_file_or_directory ? KeychainStatusCode::itemNotFound : KeychainStatusCode::io;
}

constexpr KeychainCopy bothCopies[] = {KeychainCopy::local, KeychainCopy::synchronised};

// encodeAccount writes no dot, so a plain name cannot end like a copy's: "bob", "bob.local" and
// "bob.sync" are three items of one account.
std::string_view copyEnding(KeychainCopy copy) { return copy == KeychainCopy::synchronised ? ".sync" : ".local"; }

// The account and copy a file name stands for; nothing for every other name.
std::optional<std::pair<std::string, KeychainCopy>> copyOfFileName(std::string_view name) {
    // The part before the ending must decode by itself: "%.local" is the local copy of the empty
    // account, while a bare ".local" gives nothing.
    for (auto copy : bothCopies) {
        auto ending = copyEnding(copy);
        if (!name.ends_with(ending)) continue;
        auto account = SharedKeychain::decodeAccount(name.substr(0, name.size() - ending.size()));
        if (account) return std::pair{std::move(*account), copy};
    }
    return std::nullopt;
}

SharedKeychain::CopiesResult readCopiesFromFiles(const std::optional<std::filesystem::path>& container,
                                                 std::string_view service, std::string_view account) {
    UniqueFd folder;
    if (auto status = openServiceFolder(container, service, false, folder)) return {{}, status};
    SharedKeychain::CopiesResult result;
    for (auto copy : bothCopies) {
        auto name = SharedKeychain::copyFileName(account, copy);
        // The endings differ in length: a 250-character name fits with ".sync" at 255 but not with
        // ".local" at 256, so each copy is checked by itself.
        if (name.size() > NAME_MAX) continue;
        std::error_code error;
        auto data = readFileAt(folder.get(), name, error);
        // A copy that is there but cannot be read fails the whole call and drops what was read, so
        // the caller does not take one copy for all there are.
        if (data)
            result.copies.emplace_back(copy, std::move(*data));
        else if (error != std::errc::no_such_file_or_directory)
            return {{}, KeychainStatusCode::io};
    }
    result.status = result.copies.empty() ? KeychainStatusCode::itemNotFound : KeychainStatusCode::success;
    return result;
}

// Writes only over copies that exist and adds none; `only` narrows it to one copy. With no match
// the status stays itemNotFound.
KeychainStatus updateCopiesInFiles(const std::optional<std::filesystem::path>& container, std::string_view service,
                                   std::string_view account, std::optional<KeychainCopy> only, ByteView data) {
    UniqueFd folder;
    if (auto status = openServiceFolder(container, service, false, folder)) return status;
    KeychainStatus status = KeychainStatusCode::itemNotFound;
    for (auto copy : bothCopies) {
        if (only && copy != *only) continue;
        auto name = SharedKeychain::copyFileName(account, copy);
        struct stat info {};
        // The stat is the test for existence, since the write below would otherwise create the
        // file. AT_SYMLINK_NOFOLLOW looks at the name itself, not at what a link points to.
        if (name.size() > NAME_MAX || ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (writeFileAtomicallyAt(folder.get(), name, data, 0600)) return KeychainStatusCode::io;
        status = KeychainStatusCode::success;
    }
    return status;
}

KeychainStatus writeCopyToFiles(const std::optional<std::filesystem::path>& container, std::string_view service,
                                std::string_view account, KeychainCopy copy, ByteView data) {
    auto name = SharedKeychain::copyFileName(account, copy);
    if (name.size() > NAME_MAX) return KeychainStatusCode::param;
    UniqueFd folder;
    if (auto status = openServiceFolder(container, service, true, folder)) return status;
    return writeFileAtomicallyAt(folder.get(), name, data, 0600) ? KeychainStatusCode::io : KeychainStatusCode::success;
}

KeychainStatus removeCopiesFromFiles(const std::optional<std::filesystem::path>& container, std::string_view service,
                                     std::string_view account) {
    UniqueFd folder;
    if (auto status = openServiceFolder(container, service, false, folder)) return status;
    KeychainStatus status = KeychainStatusCode::itemNotFound;
    // For "bob" the names are "bob", "bob.local" and "bob.sync". A name that is not there leaves
    // the status alone, so itemNotFound comes out only when none was there.
    std::vector<std::string> names = {SharedKeychain::encodeAccount(account)};
    for (auto copy : bothCopies) names.push_back(SharedKeychain::copyFileName(account, copy));
    for (const auto& name : names) {
        if (name.size() > NAME_MAX) continue;
        auto error = removeAt(folder.get(), name);
        if (!error)
            status = KeychainStatusCode::success;
        else if (error != std::errc::no_such_file_or_directory && status != KeychainStatusCode::success)
            status = KeychainStatusCode::io;
    }
    return status;
}

SharedKeychain::AccountsResult accountsInFiles(const std::optional<std::filesystem::path>& container,
                                               std::string_view service) {
    UniqueFd folder;
    // No folder means that nothing was stored yet, which is an empty list and no failure.
    if (auto status = openServiceFolder(container, service, false, folder))
        return {{}, status == KeychainStatusCode::itemNotFound ? KeychainStatusCode::success : status};
    // A set, because an account with a plain item and copies has up to three files but is listed
    // once; it also puts the accounts in order.
    std::set<std::string> found;
    for (const auto& name : listNames(folder.get())) {
        // A copy's name fails the plain form because its dot would be encoded as %2E and no longer
        // match, so the second test gets it.
        if (auto account = SharedKeychain::decodeAccount(name))
            found.insert(std::move(*account));
        else if (auto copied = copyOfFileName(name))
            found.insert(std::move(copied->first));
    }
    return {{found.begin(), found.end()}, KeychainStatusCode::success};
}

// The Secret Service's item of one copy, in the form of readItem.
SecretServiceKeychain::Item readCopyItem(const SecretServiceKeychain& secrets, std::string_view service,
                                         std::string_view account, KeychainCopy copy) {
    auto copies = secrets.readCopies(service, account);
    if (copies.status != KeychainStatusCode::success) return {std::nullopt, copies.status};
    for (auto& item : copies.items)
        if (item.copy == copy) return {std::move(item.data), KeychainStatusCode::success, item.modified};
    return {};
}

// Moves the items of one service's folder into the Secret Service. A file's
// value replaces the service's item unless that item changed after the file
// did (a move cut short after the write, or a newer value set since); the file
// is removed only once the service gives back what it should hold. Other
// processes moving the same folder wait on its lock, so none of them can put an
// old file value over a newer one. Stops at the first failure of the service
// itself (a locked collection, a service gone), leaving the rest for the next
// attempt; files that cannot be read stay where they are.
KeychainStatus moveFilesIntoSecrets(const std::filesystem::path& container, std::string_view service,
                                    const SecretServiceKeychain& secrets) {
    UniqueFd folder;
    if (auto status = openServiceFolder(container, service, false, folder))
        return status == KeychainStatusCode::itemNotFound ? KeychainStatusCode::success : status;
    // The lock is on the folder itself and ends when `folder` closes on return. It is taken before
    // the listing, so files another process moved during the wait are no longer listed.
    while (::flock(folder.get(), LOCK_EX) != 0)
        if (errno != EINTR) return KeychainStatusCode::io;
    UnifiedLog log("keychain");
    int moved = 0;
    KeychainStatus result = KeychainStatusCode::success;
    for (const auto& name : listNames(folder.get())) {
        // A plain item, or one copy of an account.
        std::optional<KeychainCopy> copy;
        auto account = SharedKeychain::decodeAccount(name);
        if (!account) {
            auto copied = copyOfFileName(name);
            if (!copied) continue;  // a temporary file, or nothing this store wrote
            account = std::move(copied->first);
            copy = copied->second;
        }
        auto readHeld = [&] {
            return copy ? readCopyItem(secrets, service, *account, *copy) : secrets.readItem(service, *account);
        };
        struct stat info {};
        std::error_code error;
        auto data = ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)
                        ? readFileAt(folder.get(), name, error)
                        : std::nullopt;
        // `result` stays success: one unreadable file must not keep the other items from being
        // used.
        if (!data) {
            log.error(fmt::format("a key file of {} cannot be read and stays in the container", service));
            continue;
        }
        auto held = readHeld();
        // Only found and not found say something of the item. After any other status, going on
        // could overwrite a value that was not seen.
        if (held.status != KeychainStatusCode::success && held.status != KeychainStatusCode::itemNotFound) {
            result = held.status;
            break;
        }
        Bytes expected = std::move(*data);
        // Both times are in seconds, and a tie goes to the store: with a file from second 1000, an
        // item changed at 1000 or later is kept and one from 999 is overwritten. `expected`
        // becomes whichever value wins.
        if (held.status == KeychainStatusCode::success && held.modified >= std::uint64_t(info.st_mtim.tv_sec)) {
            expected = std::move(*held.data);
        } else if (auto status = copy ? secrets.writeCopy(service, *account, *copy, expected)
                                      : secrets.write(service, *account, expected)) {
            if (status == KeychainStatusCode::param) continue;  // an account the service cannot name
            result = status;
            break;
        }
        // The store is read back before the removal, because the file may be the last place that
        // holds the secret. An answer that differs without an error of its own counts as io.
        auto confirmed = readHeld();
        if (confirmed.status != KeychainStatusCode::success || confirmed.data != expected) {
            result = confirmed.status ? confirmed.status : KeychainStatusCode::io;
            break;
        }
        // A file that cannot be removed is not counted and stops nothing; the store already holds
        // the confirmed value.
        if (!removeAt(folder.get(), name)) ++moved;
    }
    if (moved) log.notice(fmt::format("moved {} keys of {} from files into the Secret Service", moved, service));
    return result;
}

}  // namespace

SharedKeychain::SharedKeychain(std::optional<std::filesystem::path> container, std::string service)
    : container_(std::move(container)), service_(std::move(service)) {}

SharedKeychain::SharedKeychain(std::optional<std::filesystem::path> container, std::string service,
                               std::shared_ptr<const SecretServiceKeychain> secrets)
    : container_(std::move(container)),
      service_(std::move(service)),
      sessionChoice_(false),
      secrets_(std::move(secrets)) {}

SharedKeychain::SharedKeychain() : SharedKeychain(sharedContainerURL()) {}

KeychainQuery SharedKeychain::query(std::string_view account) const {
    return {std::string(genericPasswordClass), service_, std::string(account), std::string(accessGroup), true};
}

// Makes a file name that decodeAccount can turn back: "a b" gives "a%20b", and the UTF-8 bytes C3
// A9 give "%C3%A9". The empty account gets a lone "%", which no other account makes, since '%'
// itself becomes "%25".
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

std::optional<std::string> SharedKeychain::decodeAccount(std::string_view name) {
    if (name == "%") return std::string();
    std::string account;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            account += name[i];
            continue;
        }
        // An escape needs two characters after the '%': "%2" is refused, "%20" goes on.
        if (i + 2 >= name.size()) return std::nullopt;
        unsigned value = 0;
        auto digits = name.substr(i + 1, 2);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        // from_chars stops at the first character that is not a hex digit and reports no error if
        // a digit came before it, so for "%2G" only the end position tells.
        if (error != std::errc() || end != digits.data() + 2) return std::nullopt;
        account += static_cast<char>(value);
        i += 2;
    }
    // Only the one spelling the encoder makes stands for an account: this
    // turns away temporary files, lower-case escapes and stray names.
    if (encodeAccount(account) != name) return std::nullopt;
    return account;
}

// Gives the store to use, which the caller does not own, or null when files are to be used.
// `moveStatus` is set in every case and must be checked before a store is used.
const SecretServiceKeychain* SharedKeychain::secrets(std::string_view service, KeychainStatus& moveStatus) const {
    moveStatus = KeychainStatusCode::success;
    auto secrets = sessionChoice_ ? SecretServiceKeychain::forSession() : secrets_;
    if (!secrets || !container_) return secrets.get();
    // Whole moves are serialised in the process (and across processes by
    // the folder's lock); once a folder has moved, later calls only look it up.
    static std::mutex gate;
    static std::set<std::string> moved;
    // A zero character cannot occur in a path, so two different pairs of container and service do
    // not join to the same key.
    auto key = container_->string() + '\0' + std::string(service);
    std::lock_guard lock(gate);
    if (!moved.contains(key)) {
        moveStatus = moveFilesIntoSecrets(*container_, service, *secrets);
        // Only a full success is remembered; after a failure the next call tries the rest again.
        if (moveStatus == KeychainStatusCode::success) moved.insert(key);
    }
    return secrets.get();
}

SharedKeychain::ReadResult SharedKeychain::read(std::string_view account) const {
    KeychainStatus moveStatus;
    auto* store = secrets(service_, moveStatus);
    if (!store) return readFromFiles(container_, service_, account);
    // After a failed move the item may still sit in a file, so the call reports that failure
    // rather than a misleading itemNotFound.
    if (moveStatus) return {std::nullopt, moveStatus};
    return store->read(service_, account);
}

KeychainStatus SharedKeychain::write(ByteView data, std::string_view account) const {
    KeychainStatus moveStatus;
    auto* store = secrets(service_, moveStatus);
    if (!store) return writeToFiles(container_, service_, account, data);
    if (moveStatus) return moveStatus;
    return store->write(service_, account, data);
}

KeychainStatus SharedKeychain::remove(const KeychainQuery& query) const {
    KeychainStatus moveStatus;
    // The query may name another service than service_, so it is that service's folder that is
    // moved. Only its service and account choose the item.
    auto* store = secrets(query.service, moveStatus);
    if (!store) return removeFromFiles(container_, query.service, query.account);
    if (moveStatus) return moveStatus;
    return store->remove(query.service, query.account);
}

SharedKeychain::CopiesResult SharedKeychain::readCopies(std::string_view account) const {
    KeychainStatus moveStatus;
    auto* store = secrets(service_, moveStatus);
    if (!store) return readCopiesFromFiles(container_, service_, account);
    if (moveStatus) return {{}, moveStatus};
    auto found = store->readCopies(service_, account);
    CopiesResult result{{}, found.status};
    for (auto& item : found.items) result.copies.emplace_back(item.copy, std::move(item.data));
    return result;
}

KeychainStatus SharedKeychain::updateCopies(ByteView data, std::string_view account,
                                            std::optional<KeychainCopy> only) const {
    KeychainStatus moveStatus;
    auto* store = secrets(service_, moveStatus);
    if (!store) return updateCopiesInFiles(container_, service_, account, only, data);
    if (moveStatus) return moveStatus;
    return store->updateCopies(service_, account, only, data);
}

KeychainStatus SharedKeychain::writeCopy(ByteView data, std::string_view account, KeychainCopy copy) const {
    KeychainStatus moveStatus;
    auto* store = secrets(service_, moveStatus);
    if (!store) return writeCopyToFiles(container_, service_, account, copy, data);
    if (moveStatus) return moveStatus;
    return store->writeCopy(service_, account, copy, data);
}

SharedKeychain::AccountsResult SharedKeychain::accounts() const {
    KeychainStatus moveStatus;
    auto* store = secrets(service_, moveStatus);
    if (!store) return accountsInFiles(container_, service_);
    if (moveStatus) return {{}, moveStatus};
    return store->accounts(service_);
}

// With a store this is the same call that `remove` makes; in files the plain item and both copies
// are removed by name.
KeychainStatus SharedKeychain::removeCopies(std::string_view account) const {
    KeychainStatus moveStatus;
    auto* store = secrets(service_, moveStatus);
    if (!store) return removeCopiesFromFiles(container_, service_, account);
    if (moveStatus) return moveStatus;
    return store->remove(service_, account);
}

std::string SharedKeychain::copyFileName(std::string_view account, KeychainCopy copy) {
    return encodeAccount(account) + std::string(copyEnding(copy));
}

// Gives the status and its text, with "?" in place of the text for a status that `message` does
// not know.
std::string SharedKeychain::describe(KeychainStatus status) {
    auto text = message(status);
    return fmt::format("{} ({})", status, text ? text : "?");
}

}  // namespace tarnu
