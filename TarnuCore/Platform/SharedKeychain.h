#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// Status codes of the key store. The values are the platform's well-known
// ones, so messages and logs read the same on every machine of the system.
using KeychainStatus = std::int32_t;
namespace KeychainStatusCode {
inline constexpr KeychainStatus success = 0;
inline constexpr KeychainStatus io = -36;
inline constexpr KeychainStatus param = -50;
inline constexpr KeychainStatus notAvailable = -25291;
inline constexpr KeychainStatus interactionNotAllowed = -25308;
inline constexpr KeychainStatus duplicateItem = -25299;
inline constexpr KeychainStatus itemNotFound = -25300;
}  // namespace KeychainStatusCode

// What identifies one item: a generic password of a service and account in the
// shared access group.
struct KeychainQuery {
    std::string itemClass;
    std::string service;
    std::string account;
    std::string accessGroup;
    bool useDataProtectionKeychain = true;
    bool operator==(const KeychainQuery&) const = default;
};

class SecretServiceKeychain;

// The two copies one account may have in a service that keeps them (the
// identity records): the synchronised copy, which a synchronising key store would
// carry to the person's other computers, and this computer's local copy. No
// Linux key store carries items between computers, so on Linux the two are
// only told apart: in the Secret Service by the item attribute
// "synchronizable" ("true" on the synchronised copy, "false" on the local
// one), in files by the name's ending (".sync", ".local"). Plain items (those
// `write` makes) count as local copies where copies are read.
enum class KeychainCopy { local, synchronised };

// The items every program of one user shares: vault master key, service
// session, object-store credentials, team keys.
//
// Where the session has a Secret Service (a desktop login), the items live
// there (see SecretServiceKeychain), and items still kept in files under the
// container move into it on first use: the file goes once the service holds
// the value. The choice is made once per process; a locked collection the
// person will not unlock answers interactionNotAllowed, never the files.
//
// Without a Secret Service (a server, a terminal-only login), each item is one
// file
//
//     <container>/keychain/<service>/<encoded account>
//
// with the folders at mode 0700 and the files at 0600. The account is
// percent-encoded (only letters, digits, '-' and '_' stay as they are; an empty
// account is "%"), so no account can name another folder or a file outside its
// service's folder, and the encoded name never starts with '.' (temporary files
// do).
//
// Items are replaced atomically: a reader sees the old bytes or the new ones,
// never a missing item, and two writers of the same item both succeed with one
// of the two values left.
//
// Nothing is thrown, and nothing is logged beyond the one-time choice and
// move: every operation returns a status and callers decide. The object holds
// no mutable state and is safe to use from any thread and any process.
class SharedKeychain {
  public:
    static constexpr std::string_view fileKeysService = "com.mekorva.Tarnu.file-keys";
    static constexpr std::string_view identityService = "com.mekorva.Tarnu.identity";
    static constexpr std::string_view accessGroup = "QN4R7T2W8Z.com.mekorva.Tarnu.shared";
    static constexpr std::string_view genericPasswordClass = "genp";

    // The store of the shared container (nothing when there is none: the file
    // store then answers notAvailable) for one service, kept where this
    // process keeps its keys.
    explicit SharedKeychain(std::optional<std::filesystem::path> container,
                            std::string service = std::string(fileKeysService));
    // The same, kept in `secrets` (nullptr: in files under the container)
    // whatever the session offers.
    SharedKeychain(std::optional<std::filesystem::path> container, std::string service,
                   std::shared_ptr<const SecretServiceKeychain> secrets);
    // The store of the user's shared container, for the file-keys service.
    SharedKeychain();

    const std::string& service() const { return service_; }

    // The query that names the item of `account` in this store's service.
    KeychainQuery query(std::string_view account) const;

    struct ReadResult {
        std::optional<Bytes> data;
        KeychainStatus status = KeychainStatusCode::itemNotFound;
    };
    // The item's bytes and success, or nothing and itemNotFound when there is
    // no such item (other failures give their own status).
    ReadResult read(std::string_view account) const;

    // Replaces (or creates) the item of `account`; success or the failure.
    KeychainStatus write(ByteView data, std::string_view account) const;

    // Deletes the item the query names: success, or itemNotFound when it was
    // not there (which callers are free to ignore).
    KeychainStatus remove(const KeychainQuery& query) const;

    // The copies of `account`, the local one first: success with at least
    // one, itemNotFound with none, or the failure (and no copies).
    struct CopiesResult {
        std::vector<std::pair<KeychainCopy, Bytes>> copies;
        KeychainStatus status = KeychainStatusCode::itemNotFound;
    };
    CopiesResult readCopies(std::string_view account) const;
    // Replaces the bytes of every copy that exists (with `only`, of that copy
    // alone): success, itemNotFound when there was none, or the failure.
    KeychainStatus updateCopies(ByteView data, std::string_view account,
                                std::optional<KeychainCopy> only = std::nullopt) const;
    // Creates the copy, or replaces it when it exists; success or the failure.
    KeychainStatus writeCopy(ByteView data, std::string_view account, KeychainCopy copy) const;
    // Removes every copy (and a plain item) of the account: success, or
    // itemNotFound when there was none.
    KeychainStatus removeCopies(std::string_view account) const;

    // The accounts of this store's service, each once (an account with
    // several copies too), in no particular order: success with the list,
    // success with none when the service holds nothing, or the failure.
    struct AccountsResult {
        std::vector<std::string> accounts;
        KeychainStatus status = KeychainStatusCode::success;
    };
    AccountsResult accounts() const;

    // The file name of a copy of an account: the account's encoded name and
    // the copy's ending, which no account's name has (no encoding makes '.').
    static std::string copyFileName(std::string_view account, KeychainCopy copy);

    // "<number> (<message>)", with "?" for a status that has no message.
    static std::string describe(KeychainStatus status);

    // The file name of an account's item, and the account a file name stands
    // for (nothing for a name no account encodes to).
    static std::string encodeAccount(std::string_view account);
    static std::optional<std::string> decodeAccount(std::string_view name);

  private:
    // The Secret Service this store uses, after moving the service's files
    // into it; nullptr for the file store.
    const SecretServiceKeychain* secrets(std::string_view service, KeychainStatus& moveStatus) const;

    std::optional<std::filesystem::path> container_;
    std::string service_;
    bool sessionChoice_ = true;
    std::shared_ptr<const SecretServiceKeychain> secrets_;
};

}  // namespace tarnu
