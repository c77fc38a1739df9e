#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCore/Platform/SharedKeychain.h"

namespace tarnu {

// The user's freedesktop Secret Service (GNOME Keyring, KDE Wallet) as a key
// store: one item per service and account, with the attributes "service" and
// "account" under the schema named after the shared access group, so every
// program of the user (the application, tarnu-fs) finds the same items. New
// items go to the default collection, which a session without one gets under
// the name "Tarnu" (the service's question for its password names it); reads
// and deletes find an item in any collection.
//
// A replace changes the secret of the existing item in place (the service's
// create-with-replace), so a reader never finds the item missing. An item in a
// locked collection asks the service to unlock it, which may prompt the person;
// one who declines (or a session that cannot prompt) answers
// interactionNotAllowed.
//
// Accounts and services travel as D-Bus strings: text that is not UTF-8 or
// holds a NUL answers param. Nothing is thrown and nothing is logged; the
// object is safe to use from any thread.
class SecretServiceKeychain {
  public:
    // The schema name the items carry.
    static constexpr std::string_view schemaName = SharedKeychain::accessGroup;

    // Connects to the Secret Service on the session bus
    // ($DBUS_SESSION_BUS_ADDRESS, else the session's standard socket) and
    // opens a transfer session with it. Nothing when the bus or the service is
    // not there; `why` then tells what failed.
    static std::shared_ptr<SecretServiceKeychain> connect(std::string* why = nullptr);

    // The Secret Service of this process's session, looked for once per
    // process (the first call blocks on the bus; later ones do not) and the
    // outcome logged once. Nothing when the session has none.
    static std::shared_ptr<SecretServiceKeychain> forSession();

    ~SecretServiceKeychain();
    SecretServiceKeychain(const SecretServiceKeychain&) = delete;
    SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

    SharedKeychain::ReadResult read(std::string_view service, std::string_view account) const;
    KeychainStatus write(std::string_view service, std::string_view account, ByteView data) const;
    KeychainStatus remove(std::string_view service, std::string_view account) const;

    struct Item {
        std::optional<Bytes> data;
        KeychainStatus status = KeychainStatusCode::itemNotFound;
        // When the item last changed, in seconds since 1970 (0 when unknown).
        std::uint64_t modified = 0;
    };
    // Like `read`, with the time of the item's last change.
    Item readItem(std::string_view service, std::string_view account) const;

    // The copies of one account (SharedKeychain's KeychainCopy): items that
    // carry the attribute "synchronizable" = "true" are the synchronised copy,
    // every other item of the account counts as local. `remove` deletes them
    // all.
    struct CopyItem {
        KeychainCopy copy = KeychainCopy::local;
        Bytes data;
        std::uint64_t modified = 0;
    };
    struct Copies {
        std::vector<CopyItem> items;  // local copies first
        KeychainStatus status = KeychainStatusCode::itemNotFound;
    };
    Copies readCopies(std::string_view service, std::string_view account) const;
    // Sets the secret of every copy (or of those of `only`) in place:
    // success, itemNotFound when there is none, or the failure.
    KeychainStatus updateCopies(std::string_view service, std::string_view account, std::optional<KeychainCopy> only,
                                ByteView data) const;
    // Creates the copy with its attribute, or replaces the secret of the item
    // that has exactly these attributes.
    KeychainStatus writeCopy(std::string_view service, std::string_view account, KeychainCopy copy,
                             ByteView data) const;

    // The accounts of the service's items, each once; their secrets are not
    // loaded, so a locked collection still lists them.
    SharedKeychain::AccountsResult accounts(std::string_view service) const;

  private:
    struct Connection;
    explicit SecretServiceKeychain(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

}  // namespace tarnu
