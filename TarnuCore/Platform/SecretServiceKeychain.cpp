#include "TarnuCore/Platform/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <set>

#include "TarnuCore/Platform/UnifiedLog.h"

namespace tarnu {
namespace {

constexpr const char* serviceAttribute = "service";
constexpr const char* accountAttribute = "account";
// Marks which copy of an account an item is (KeychainCopy).
constexpr const char* copyAttribute = "synchronizable";

const char* copyValue(KeychainCopy copy) { return copy == KeychainCopy::synchronised ? "true" : "false"; }

const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema made{};
        made.name = SecretServiceKeychain::schemaName.data();
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {serviceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {accountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[2] = {copyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &value;
}

// D-Bus strings are UTF-8 without NUL; anything else would be refused by the
// bus library (or abort it), so it never gets that far.
bool isBusText(std::string_view text) { return g_utf8_validate(text.data(), gssize(text.size()), nullptr); }

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
};

KeychainStatus statusOf(const GError* error) {
    // A prompt the person dismissed, or one the session cannot show, leaves
    // the collection locked: the service wanted an interaction it did not get.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
        return KeychainStatusCode::interactionNotAllowed;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return KeychainStatusCode::notAvailable;
    return KeychainStatusCode::io;
}

// The attributes of one item (with a copy, of that copy); the table borrows
// the strings.
struct Attributes {
    std::string service;
    std::string account;
    GHashTable* table = nullptr;

    Attributes(std::string_view service, std::string_view account, std::optional<KeychainCopy> copy = std::nullopt)
        : service(service), account(account) {
        table = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(table, const_cast<char*>(serviceAttribute), this->service.data());
        g_hash_table_insert(table, const_cast<char*>(accountAttribute), this->account.data());
        if (copy) g_hash_table_insert(table, const_cast<char*>(copyAttribute), const_cast<char*>(copyValue(*copy)));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

KeychainCopy copyOf(SecretItem* item) {
    GHashTable* attributes = secret_item_get_attributes(item);
    auto* value = attributes ? static_cast<const char*>(g_hash_table_lookup(attributes, copyAttribute)) : nullptr;
    bool synchronised = value && std::string_view(value) == "true";
    if (attributes) g_hash_table_unref(attributes);
    return synchronised ? KeychainCopy::synchronised : KeychainCopy::local;
}

// What the person sees in their key manager: identity records read the same
// whichever person's record it is.
std::string labelOf(std::string_view service, std::string_view account) {
    if (service == SharedKeychain::identityService) return "Tarnu identity";
    return "Tarnu " + std::string(account);
}

// The name of the collection made when the session has none to be its
// default yet (a fresh one, before any login keyring): the service asks the
// person for a password for it and names it in that question, which would
// otherwise read "Default keyring" with no word of who asks.
constexpr const char* newCollectionLabel = "Tarnu";

// The default collection, made under Tarnu's name when the session has none.
// An error (a prompt the person dismissed, no service) leaves it to the store
// that follows to fail as before.
void makeDefaultCollection(SecretService* service) {
    ErrorHolder error;
    SecretCollection* found = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                               SECRET_COLLECTION_NONE, nullptr, error.out());
    if (found) {
        g_object_unref(found);
        return;
    }
    if (error.error) return;
    SecretCollection* made = secret_collection_create_sync(service, newCollectionLabel, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_CREATE_NONE, nullptr, error.out());
    if (made) g_object_unref(made);
}

SecretValue* valueOf(ByteView data) {
    static constexpr char empty[] = "";
    return secret_value_new(data.empty() ? empty : reinterpret_cast<const gchar*>(data.data()), gssize(data.size()),
                            "application/octet-stream");
}

}  // namespace

struct SecretServiceKeychain::Connection {
    GDBusConnection* bus = nullptr;
    SecretService* service = nullptr;
    ~Connection() {
        if (service) g_object_unref(service);
        if (bus) g_object_unref(bus);
    }
};

SecretServiceKeychain::SecretServiceKeychain(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

SecretServiceKeychain::~SecretServiceKeychain() = default;

std::shared_ptr<SecretServiceKeychain> SecretServiceKeychain::connect(std::string* why) {
    ErrorHolder error;
    auto fail = [&](std::string_view what) -> std::shared_ptr<SecretServiceKeychain> {
        if (why) *why = std::string(what) + (error.error ? std::string(": ") + error.error->message : "");
        return nullptr;
    };
    auto connection = std::make_unique<Connection>();
    connection->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (!connection->bus) return fail("no session bus");
    // GLib ends the process when its session connection closes; a session
    // that ends (a logout) must not take the file-system program with it.
    g_dbus_connection_set_exit_on_close(connection->bus, FALSE);
    // Opening the transfer session is the question whether a service is
    // there at all: without one (and none the bus can start) it fails.
    connection->service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
    if (!connection->service) return fail("no Secret Service in the session");
    return std::shared_ptr<SecretServiceKeychain>(new SecretServiceKeychain(std::move(connection)));
}

std::shared_ptr<SecretServiceKeychain> SecretServiceKeychain::forSession() {
    static const std::shared_ptr<SecretServiceKeychain> chosen = [] {
        std::string why;
        auto keychain = connect(&why);
        UnifiedLog log("keychain");
        if (keychain)
            log.notice("keys are kept in the Secret Service of the session");
        else
            log.notice("keys are kept in files in the container, " + why);
        return keychain;
    }();
    return chosen;
}

SecretServiceKeychain::Item SecretServiceKeychain::readItem(std::string_view service, std::string_view account) const {
    if (!isBusText(service) || !isBusText(account)) return {std::nullopt, KeychainStatusCode::itemNotFound};
    Attributes attributes(service, account);
    ErrorHolder error;
    GList* items = secret_service_search_sync(connection_->service, schema(), attributes.table,
                                              SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, error.out());
    if (error.error) return {std::nullopt, statusOf(error.error)};
    if (!items) return {std::nullopt, KeychainStatusCode::itemNotFound};
    auto* item = static_cast<SecretItem*>(items->data);
    Item result;
    // A secret that did not load belongs to an item that stayed locked.
    if (SecretValue* value = secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        auto* first = reinterpret_cast<const std::uint8_t*>(bytes);
        result = {Bytes(first, first + length), KeychainStatusCode::success, secret_item_get_modified(item)};
        secret_value_unref(value);
    } else {
        result.status = KeychainStatusCode::interactionNotAllowed;
    }
    g_list_free_full(items, g_object_unref);
    return result;
}

SharedKeychain::ReadResult SecretServiceKeychain::read(std::string_view service, std::string_view account) const {
    auto item = readItem(service, account);
    return {std::move(item.data), item.status};
}

KeychainStatus SecretServiceKeychain::write(std::string_view service, std::string_view account, ByteView data) const {
    if (!isBusText(service) || !isBusText(account)) return KeychainStatusCode::param;
    Attributes attributes(service, account);
    SecretValue* value = valueOf(data);
    auto label = labelOf(service, account);
    makeDefaultCollection(connection_->service);
    ErrorHolder error;
    // Creating with the same attributes replaces the secret of the existing
    // item in place: the item never disappears on the way.
    bool stored = secret_service_store_sync(connection_->service, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value, nullptr, error.out());
    secret_value_unref(value);
    if (error.error) return statusOf(error.error);
    return stored ? KeychainStatusCode::success : KeychainStatusCode::io;
}

SecretServiceKeychain::Copies SecretServiceKeychain::readCopies(std::string_view service,
                                                                std::string_view account) const {
    if (!isBusText(service) || !isBusText(account)) return {};
    Attributes attributes(service, account);
    ErrorHolder error;
    GList* items = secret_service_search_sync(
        connection_->service, schema(), attributes.table,
        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, error.out());
    if (error.error) return {{}, statusOf(error.error)};
    Copies result;
    for (GList* each = items; each; each = each->next) {
        auto* item = static_cast<SecretItem*>(each->data);
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            // A secret that did not load belongs to an item that stayed locked.
            result = {{}, KeychainStatusCode::interactionNotAllowed};
            break;
        }
        gsize length = 0;
        const auto* first = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
        result.items.push_back({copyOf(item), Bytes(first, first + length), secret_item_get_modified(item)});
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    if (result.status == KeychainStatusCode::interactionNotAllowed) return result;
    std::stable_partition(result.items.begin(), result.items.end(),
                          [](const CopyItem& item) { return item.copy == KeychainCopy::local; });
    result.status = result.items.empty() ? KeychainStatusCode::itemNotFound : KeychainStatusCode::success;
    return result;
}

KeychainStatus SecretServiceKeychain::updateCopies(std::string_view service, std::string_view account,
                                                   std::optional<KeychainCopy> only, ByteView data) const {
    if (!isBusText(service) || !isBusText(account)) return KeychainStatusCode::itemNotFound;
    Attributes attributes(service, account);
    ErrorHolder error;
    GList* items =
        secret_service_search_sync(connection_->service, schema(), attributes.table,
                                   SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, error.out());
    if (error.error) return statusOf(error.error);
    KeychainStatus status = KeychainStatusCode::itemNotFound;
    SecretValue* value = valueOf(data);
    for (GList* each = items; each; each = each->next) {
        auto* item = static_cast<SecretItem*>(each->data);
        if (only && copyOf(item) != *only) continue;
        if (secret_item_get_locked(item)) {
            status = KeychainStatusCode::interactionNotAllowed;
            break;
        }
        // In place: the item keeps its attributes and never goes missing.
        ErrorHolder setError;
        if (!secret_item_set_secret_sync(item, value, nullptr, setError.out())) {
            status = setError.error ? statusOf(setError.error) : KeychainStatusCode::io;
            break;
        }
        status = KeychainStatusCode::success;
    }
    secret_value_unref(value);
    g_list_free_full(items, g_object_unref);
    return status;
}

KeychainStatus SecretServiceKeychain::writeCopy(std::string_view service, std::string_view account, KeychainCopy copy,
                                                ByteView data) const {
    if (!isBusText(service) || !isBusText(account)) return KeychainStatusCode::param;
    Attributes attributes(service, account, copy);
    SecretValue* value = valueOf(data);
    auto label = labelOf(service, account);
    makeDefaultCollection(connection_->service);
    ErrorHolder error;
    bool stored = secret_service_store_sync(connection_->service, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value, nullptr, error.out());
    secret_value_unref(value);
    if (error.error) return statusOf(error.error);
    return stored ? KeychainStatusCode::success : KeychainStatusCode::io;
}

KeychainStatus SecretServiceKeychain::remove(std::string_view service, std::string_view account) const {
    if (!isBusText(service) || !isBusText(account)) return KeychainStatusCode::itemNotFound;
    Attributes attributes(service, account);
    ErrorHolder error;
    bool removed = secret_service_clear_sync(connection_->service, schema(), attributes.table, nullptr, error.out());
    if (error.error) return statusOf(error.error);
    return removed ? KeychainStatusCode::success : KeychainStatusCode::itemNotFound;
}

SharedKeychain::AccountsResult SecretServiceKeychain::accounts(std::string_view service) const {
    if (!isBusText(service)) return {{}, KeychainStatusCode::param};
    const std::string name(service);
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>(serviceAttribute), const_cast<char*>(name.c_str()));
    ErrorHolder error;
    // Attributes can be read without unlocking: only the secrets are locked.
    GList* items =
        secret_service_search_sync(connection_->service, schema(), table, SECRET_SEARCH_ALL, nullptr, error.out());
    g_hash_table_unref(table);
    if (error.error) return {{}, statusOf(error.error)};
    std::set<std::string> found;
    for (GList* each = items; each; each = each->next) {
        GHashTable* attributes = secret_item_get_attributes(static_cast<SecretItem*>(each->data));
        if (!attributes) continue;
        if (auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, accountAttribute)))
            found.insert(account);
        g_hash_table_unref(attributes);
    }
    g_list_free_full(items, g_object_unref);
    return {{found.begin(), found.end()}, KeychainStatusCode::success};
}

}  // namespace tarnu
