/*
 * Keeps opaque record bytes by account name in three stores: the user's key store, a folder of
 * files, and memory. The key store class reaches the platform only through an AnchorKeychainItems
 * object, so its rules for choosing, replacing and adding copies are separate from the calls
 * themselves. Throughout, an absent record is an ordinary empty result, while a store that can't
 * be read raises an error, so the two are never confused. Removal is the exception and swallows
 * its failures.
 */
#include "TarnuCore/Teams/AnchorKeychain.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {
namespace {

// Part of every stored account name: user id "u1" gives "tarnu-identity-u1". Records kept under
// another prefix would no longer be found.
constexpr std::string_view accountPrefix = "tarnu-identity-";

[[noreturn]] void throwUnavailable(KeychainStatus status) { throw AnchorKeychainError::unavailable(status); }

class SharedKeychainItems final : public AnchorKeychainItems {
  public:
    explicit SharedKeychainItems(SharedKeychain keychain) : keychain_(std::move(keychain)) {}

    SharedKeychain::CopiesResult copies(const std::string& account) const override {
        return keychain_.readCopies(account);
    }
    KeychainStatus update(ByteView data, const std::string& account, std::optional<KeychainCopy> only) const override {
        return keychain_.updateCopies(data, account, only);
    }
    KeychainStatus add(ByteView data, const std::string& account, KeychainCopy copy) const override {
        return keychain_.writeCopy(data, account, copy);
    }
    KeychainStatus remove(const std::string& account) const override { return keychain_.removeCopies(account); }

  private:
    SharedKeychain keychain_;
};

// The folder and every missing folder above it private to the user: they may
// hold the person's sealed record.
void makeRecordFolders(const std::filesystem::path& directory) {
    if (auto error = makePrivateFolders(directory))
        throw std::system_error(error, "cannot create the folder " + directory.string());
}

}  // namespace

std::string anchorAccount(std::string_view userId) { return std::string(accountPrefix) + std::string(userId); }

AnchorKeychainError::AnchorKeychainError(KeychainStatus status)
    : std::runtime_error(fmt::format("This computer's key store didn't open ({}). Unlock it and try again.", status)),
      status_(status) {}

std::vector<Bytes> AnchorKeychain::readAll(const std::string& account) {
    // Calls the store's own `read`, so a store with one copy needs no override.
    auto one = read(account);
    if (!one) return {};
    return {std::move(*one)};
}

void AnchorKeychain::writeLocal(ByteView data, const std::string& account) { write(data, account); }

std::shared_ptr<const AnchorKeychainItems> AnchorKeychainItems::over(SharedKeychain keychain) {
    return std::make_shared<SharedKeychainItems>(std::move(keychain));
}

SystemAnchorKeychain::SystemAnchorKeychain(std::string service, std::optional<std::string> accessGroup,
                                           bool synchronizable)
    : SystemAnchorKeychain(service, std::move(accessGroup), synchronizable,
                           AnchorKeychainItems::over(SharedKeychain(sharedContainerURL(), service))) {}

SystemAnchorKeychain::SystemAnchorKeychain(std::string service, std::optional<std::string> accessGroup,
                                           bool synchronizable, std::shared_ptr<const AnchorKeychainItems> items)
    : service_(std::move(service)),
      accessGroup_(std::move(accessGroup)),
      synchronizable_(synchronizable),
      items_(std::move(items)) {}

std::optional<Bytes> SystemAnchorKeychain::read(const std::string& account) {
    auto found = items_->copies(account);
    if (found.status == KeychainStatusCode::itemNotFound) return std::nullopt;
    if (found.status != KeychainStatusCode::success) throwUnavailable(found.status);
    // Success with an empty list counts as no record too; without this line, front() below would
    // be called on an empty list.
    if (found.copies.empty()) return std::nullopt;
    for (auto& [copy, data] : found.copies)
        if (copy == KeychainCopy::synchronised) return std::move(data);
    // No synchronised copy was found, so the first of the others is returned.
    return std::move(found.copies.front().second);
}

std::vector<Bytes> SystemAnchorKeychain::readAll(const std::string& account) {
    auto found = items_->copies(account);
    if (found.status == KeychainStatusCode::itemNotFound) return {};
    if (found.status != KeychainStatusCode::success) throwUnavailable(found.status);
    std::vector<Bytes> all;
    // Keeps the order that items_->copies gives and drops no duplicates: two equal copies yield
    // two entries.
    for (auto& [copy, data] : found.copies) all.push_back(std::move(data));
    return all;
}

void SystemAnchorKeychain::write(ByteView data, const std::string& account) {
    // Replacing comes first, with no copy singled out, so that existing copies change together.
    auto status = items_->update(data, account, std::nullopt);
    if (status == KeychainStatusCode::success) return;
    // Only a clear "not found" leads on to adding. After any other answer a copy may well exist,
    // and adding could put a second one beside it.
    if (status != KeychainStatusCode::itemNotFound) throwUnavailable(status);
    status = items_->add(data, account, synchronizable_ ? KeychainCopy::synchronised : KeychainCopy::local);
    // A store that will not keep a synchronised copy still keeps the record
    // on this computer.
    if (status != KeychainStatusCode::success && synchronizable_)
        status = items_->add(data, account, KeychainCopy::local);
    if (status != KeychainStatusCode::success) throwUnavailable(status);
}

// Leaves a synchronised copy untouched, so the account's two copies may differ afterwards.
void SystemAnchorKeychain::writeLocal(ByteView data, const std::string& account) {
    auto status = items_->update(data, account, KeychainCopy::local);
    if (status == KeychainStatusCode::itemNotFound) status = items_->add(data, account, KeychainCopy::local);
    if (status != KeychainStatusCode::success) throwUnavailable(status);
}

void SystemAnchorKeychain::remove(const std::string& account) noexcept {
    try {
        // The returned status is dropped as well, so neither a refusal nor an exception reaches
        // the caller. An exception leaving a noexcept function would end the program.
        items_->remove(account);
    } catch (...) {
        // Deleting never fails for the caller; what stays is found and
        // replaced by the next write.
    }
}

FileAnchorKeychain::FileAnchorKeychain(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::filesystem::path FileAnchorKeychain::fileOf(const std::string& account) const {
    // The encoded name is always one safe component; the check keeps it so.
    auto path = containedJoin(directory_, SharedKeychain::encodeAccount(account));
    if (!path) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no file for the account");
    return *path;
}

std::optional<Bytes> FileAnchorKeychain::read(const std::string& account) {
    std::error_code error;
    auto data = readFile(fileOf(account), error);
    if (data) return data;
    // A missing folder gives this same error, so reading before the first write returns nothing
    // rather than throwing.
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    throw std::system_error(error, "cannot read an identity record");
}

void FileAnchorKeychain::write(ByteView data, const std::string& account) {
    // Done at each write, since the constructor creates nothing; a folder deleted in the meantime
    // is made again.
    makeRecordFolders(directory_);
    // A temporary file in the same folder renamed into place, removed again
    // when the rename fails.
    if (auto error = writeFileAtomically(fileOf(account), data, 0600))
        throw std::system_error(error, "cannot write an identity record");
}

void FileAnchorKeychain::remove(const std::string& account) noexcept {
    try {
        std::error_code ignored;
        // The error code form keeps file system failures quiet, and a file that is already gone is
        // no error. The surrounding try is still needed because fileOf can throw.
        std::filesystem::remove(fileOf(account), ignored);
    } catch (...) {
    }
}

std::optional<Bytes> MemoryAnchorKeychain::read(const std::string& account) {
    std::lock_guard lock(lock_);
    if (auto found = items_.find(account); found != items_.end()) return found->second;
    if (auto found = local_.find(account); found != local_.end()) return found->second;
    return std::nullopt;
}

// An account with only a local copy keeps just that one: the synchronised copy is replaced if
// present but not created. Without a local copy, the synchronised one is replaced or made.
void MemoryAnchorKeychain::write(ByteView data, const std::string& account) {
    std::lock_guard lock(lock_);
    Bytes bytes(data.begin(), data.end());
    if (auto found = local_.find(account); found != local_.end()) {
        // Copied here and moved only in the next line, because both maps may need the bytes.
        found->second = bytes;
        if (auto synced = items_.find(account); synced != items_.end()) synced->second = std::move(bytes);
    } else {
        items_[account] = std::move(bytes);
    }
}

void MemoryAnchorKeychain::writeLocal(ByteView data, const std::string& account) {
    std::lock_guard lock(lock_);
    local_[account] = Bytes(data.begin(), data.end());
}

void MemoryAnchorKeychain::syncIn(ByteView data, const std::string& account) {
    std::lock_guard lock(lock_);
    // The local copy stays as it was, so this can leave an account with two differing copies, both
    // of which readAll returns.
    items_[account] = Bytes(data.begin(), data.end());
}

void MemoryAnchorKeychain::remove(const std::string& account) noexcept {
    std::lock_guard lock(lock_);
    items_.erase(account);
    local_.erase(account);
}

std::vector<Bytes> MemoryAnchorKeychain::readAll(const std::string& account) {
    std::lock_guard lock(lock_);
    std::vector<Bytes> all;
    if (auto found = local_.find(account); found != local_.end()) all.push_back(found->second);
    if (auto found = items_.find(account); found != items_.end()) all.push_back(found->second);
    return all;
}

}  // namespace tarnu
