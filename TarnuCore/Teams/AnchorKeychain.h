#pragma once

// Where a person's sealed identity record is kept on this computer: a small
// store of opaque bytes by account name, one account per person. An account
// can have two copies, a synchronised one and a local one; the anchor gate
// writes every copy after each change, and the loading of the record reads
// them all. Nothing here looks inside the bytes: sealing, opening and merging
// the copies belong to their callers.
//
// Three stores: SystemAnchorKeychain over the user's key store (the Secret
// Service, else private files; SharedKeychain), FileAnchorKeychain over files
// in one folder, and MemoryAnchorKeychain for tests and previews.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// The account of a person's record: "tarnu-identity-" and the user id exactly
// as given. Stores that make a file name of it encode it first.
std::string anchorAccount(std::string_view userId);

// The one failure of SystemAnchorKeychain: the key store answered something
// other than found or not found. Two errors are equal when their statuses are.
class AnchorKeychainError : public std::runtime_error {
  public:
    enum class Case { unavailable };

    static AnchorKeychainError unavailable(KeychainStatus status) { return AnchorKeychainError(status); }

    Case kind() const { return Case::unavailable; }
    KeychainStatus status() const { return status_; }

    bool operator==(const AnchorKeychainError& other) const { return status_ == other.status_; }

  private:
    explicit AnchorKeychainError(KeychainStatus status);
    KeychainStatus status_;
};

// The store's interface. Implementations are safe to call from any thread.
class AnchorKeychain {
  public:
    virtual ~AnchorKeychain() = default;

    // One copy of the account, or nothing when there is none.
    virtual std::optional<Bytes> read(const std::string& account) = 0;
    // Replaces every copy the account has; makes one when it has none.
    virtual void write(ByteView data, const std::string& account) = 0;
    // Removes every copy of the account. Never fails.
    virtual void remove(const std::string& account) noexcept = 0;
    // Every copy of the account; empty when there is none. By default the
    // one copy `read` finds.
    virtual std::vector<Bytes> readAll(const std::string& account);
    // Replaces or makes the local copy only. By default `write`, for stores
    // that keep one copy.
    virtual void writeLocal(ByteView data, const std::string& account);
};

// The key store's calls SystemAnchorKeychain makes, one per platform call of
// its algorithm: find every copy, replace existing copies, add one copy,
// delete them all. Statuses are the key store's; itemNotFound is never an
// error here. The real one is `over(SharedKeychain)`; tests put in one that
// refuses what a key store may refuse.
class AnchorKeychainItems {
  public:
    virtual ~AnchorKeychainItems() = default;

    virtual SharedKeychain::CopiesResult copies(const std::string& account) const = 0;
    // Every copy, or only the copy `only`: itemNotFound when there is none.
    virtual KeychainStatus update(ByteView data, const std::string& account,
                                  std::optional<KeychainCopy> only) const = 0;
    virtual KeychainStatus add(ByteView data, const std::string& account, KeychainCopy copy) const = 0;
    virtual KeychainStatus remove(const std::string& account) const = 0;

    static std::shared_ptr<const AnchorKeychainItems> over(SharedKeychain keychain);
};

// Records in the user's key store: every program of the user finds the same
// items. Reading the local and the synchronised copy apart follows
// SharedKeychain's KeychainCopy. Holds no mutable state; every failure other
// than "not found" is AnchorKeychainError, whose text asks the person to
// unlock the store.
class SystemAnchorKeychain : public AnchorKeychain {
  public:
    // Over the key store of the user's shared container for `service`.
    // `accessGroup` names the group other systems keep items in; on Linux every
    // program of the user shares one store, so no group separates items.
    SystemAnchorKeychain(std::string service, std::optional<std::string> accessGroup, bool synchronizable);
    // The same over given items (a store of another container, or a test's).
    SystemAnchorKeychain(std::string service, std::optional<std::string> accessGroup, bool synchronizable,
                         std::shared_ptr<const AnchorKeychainItems> items);

    const std::string& service() const { return service_; }
    const std::optional<std::string>& accessGroup() const { return accessGroup_; }
    // Whether a new copy is made as the synchronised one.
    bool synchronizable() const { return synchronizable_; }

    // With both copies present, the synchronised one.
    std::optional<Bytes> read(const std::string& account) override;
    // Replaces both copies, whichever exist. With none, adds one, synchronised
    // when `synchronizable`; when that add fails it adds a local copy once,
    // and only that second failure is thrown.
    void write(ByteView data, const std::string& account) override;
    void remove(const std::string& account) noexcept override;
    // The local copy first.
    std::vector<Bytes> readAll(const std::string& account) override;
    void writeLocal(ByteView data, const std::string& account) override;

  private:
    std::string service_;
    std::optional<std::string> accessGroup_;
    bool synchronizable_;
    std::shared_ptr<const AnchorKeychainItems> items_;
};

// Records as files of one folder (0700), one per account (0600), named by
// SharedKeychain::encodeAccount, so no account names a path outside the
// folder. One copy per account: the local and the synchronised copy are the
// same file. A write replaces the file by rename, so a reader sees the old or
// the new bytes, never part of them. Read and folder failures throw
// std::system_error as the system gave them; a file that cannot be written
// or renamed into place throws std::system_error too, with no temporary file
// left behind.
class FileAnchorKeychain : public AnchorKeychain {
  public:
    explicit FileAnchorKeychain(std::filesystem::path directory);

    const std::filesystem::path& directory() const { return directory_; }
    // The file an account's bytes live in.
    std::filesystem::path fileOf(const std::string& account) const;

    std::optional<Bytes> read(const std::string& account) override;
    void write(ByteView data, const std::string& account) override;
    void remove(const std::string& account) noexcept override;

  private:
    std::filesystem::path directory_;
};

// Records in memory, shared by everyone who holds the object; never fails.
// `syncIn` plays a synchronised copy arriving from another computer.
class MemoryAnchorKeychain : public AnchorKeychain {
  public:
    MemoryAnchorKeychain() = default;

    // The synchronised copy, else the local one.
    std::optional<Bytes> read(const std::string& account) override;
    // Existing copies are replaced; a new copy is a synchronised one.
    void write(ByteView data, const std::string& account) override;
    void remove(const std::string& account) noexcept override;
    // The local copy first, then the synchronised one.
    std::vector<Bytes> readAll(const std::string& account) override;
    void writeLocal(ByteView data, const std::string& account) override;
    void syncIn(ByteView data, const std::string& account);

  private:
    std::mutex lock_;
    std::map<std::string, Bytes> items_;  // synchronised copies; guarded by lock_
    std::map<std::string, Bytes> local_;  // local copies; guarded by lock_
};

}  // namespace tarnu
