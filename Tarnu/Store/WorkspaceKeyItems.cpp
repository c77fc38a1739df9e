/*
 * Builds the account names of shared key-store items and writes, reads and deletes keys under
 * them. isWorkspaceKeyAccount parses what the name builders write, so a change to a format string
 * has to be made in the parser too, or forgetAllWorkspaceKeys would pass over the new names.
 * Read-only keys form an unbroken run from number 0: storeReadOnlyKeys sets it up and readOnlyKeys
 * relies on it when it stops at the first gap.
 */
#include "Tarnu/Store/WorkspaceKeyItems.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnu {

namespace {

// Versions 0 and -3 both become 1, so they share the item of version 1.
std::int64_t atLeastOne(std::int64_t version) { return std::max<std::int64_t>(version, 1); }

void removeItem(const SharedKeychain& keychain, const std::string& account) {
    keychain.remove(keychain.query(account));
}

}  // namespace

std::string workspaceKeyAccount(std::string_view workspaceId, std::int64_t version) {
    return fmt::format("workspace-{}-v{}", workspaceId, atLeastOne(version));
}

// The clamp on the version comes from workspaceKeyAccount; the index is written as given.
// Workspace "a", version 2, index 3 gives "workspace-a-v2-r3".
std::string readOnlyKeyAccount(std::string_view workspaceId, std::int64_t version, int index) {
    return fmt::format("{}-r{}", workspaceKeyAccount(workspaceId, version), index);
}

std::string restrictedKeyAccount(std::string_view workspaceId, const UUID& access, std::int64_t version) {
    return fmt::format("workspace-{}-d-{}-v{}", workspaceId, access.lowercased(), atLeastOne(version));
}

void writeKeyItem(ByteView data, std::string_view account, const SharedKeychain& keychain) {
    auto held = keychain.read(account);
    // The four-iterator form compares lengths as well, so held data that is only a prefix of the
    // new key still gets replaced. An item without data goes on to the write.
    if (held.data && std::equal(held.data->begin(), held.data->end(), data.begin(), data.end())) return;
    keychain.write(data, account);
}

void storeReadOnlyKeys(const std::vector<Bytes>& keys, std::string_view workspaceId, std::int64_t version,
                       const SharedKeychain& keychain) {
    // Three keys fill numbers 0 to 2 and delete 3 to 7; ten keys fill 0 to 7 and delete nothing;
    // an empty list deletes all eight.
    int stored = static_cast<int>(std::min<std::size_t>(keys.size(), maxReadOnlyKeys));
    for (int i = 0; i < stored; ++i)
        writeKeyItem(keys[static_cast<std::size_t>(i)], readOnlyKeyAccount(workspaceId, version, i), keychain);
    for (int i = stored; i < maxReadOnlyKeys; ++i) removeItem(keychain, readOnlyKeyAccount(workspaceId, version, i));
}

std::vector<Bytes> readOnlyKeys(std::string_view workspaceId, std::int64_t version, const SharedKeychain& keychain) {
    std::vector<Bytes> keys;
    for (int i = 0; i < maxReadOnlyKeys; ++i) {
        auto item = keychain.read(readOnlyKeyAccount(workspaceId, version, i));
        if (!item.data) break;
        keys.push_back(std::move(*item.data));
    }
    return keys;
}

namespace {

// Takes a decimal number off the front of `text`; false without a digit.
bool takeNumber(std::string_view& text) {
    // Digits are skipped without computing their value, so a long run cannot overflow, and neither
    // version nor index is checked for range.
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    text.remove_prefix(digits);
    return digits > 0;
}

// A mismatch leaves `text` untouched, which lets the caller try "d-" first and then "v" at the
// same place.
bool takeText(std::string_view& text, std::string_view expected) {
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
    return true;
}

}  // namespace

// For workspace "a", "workspace-a-v1-v2" fails: after "v1" only the end or "-r" may follow. That
// name belongs to a workspace called "a-v1".
bool isWorkspaceKeyAccount(std::string_view account, std::string_view workspaceId) {
    std::string_view rest = account;
    if (!takeText(rest, "workspace-") || !takeText(rest, workspaceId) || !takeText(rest, "-")) return false;
    if (takeText(rest, "d-")) {
        // The access id as restrictedKeyAccount writes it: lower case.
        constexpr std::size_t uuidLength = 36;
        if (rest.size() < uuidLength) return false;
        auto access = UUID::parse(rest.substr(0, uuidLength));
        if (!access || access->lowercased() != rest.substr(0, uuidLength)) return false;
        rest.remove_prefix(uuidLength);
        return takeText(rest, "-v") && takeNumber(rest) && rest.empty();
    }
    if (!takeText(rest, "v") || !takeNumber(rest)) return false;
    if (rest.empty()) return true;
    return takeText(rest, "-r") && takeNumber(rest) && rest.empty();
}

void forgetAllWorkspaceKeys(std::string_view workspaceId, const SharedKeychain& keychain) {
    auto listed = keychain.accounts();
    for (const auto& account : listed.accounts)
        if (isWorkspaceKeyAccount(account, workspaceId)) removeItem(keychain, account);
}

// Works from the counts alone, without listing the store: `versions` of 3 means 27 removals, one
// workspace key and eight read-only numbers for each version. A count of 0 still clears version 1,
// matching the clamp in the names.
void forgetWorkspaceKeys(std::string_view workspaceId, std::int64_t versions,
                         const std::map<UUID, std::int64_t>& drives, const SharedKeychain& keychain) {
    for (std::int64_t v = 1; v <= atLeastOne(versions); ++v) {
        removeItem(keychain, workspaceKeyAccount(workspaceId, v));
        for (int i = 0; i < maxReadOnlyKeys; ++i) removeItem(keychain, readOnlyKeyAccount(workspaceId, v, i));
    }
    for (auto& [access, highest] : drives)
        for (std::int64_t v = 1; v <= atLeastOne(highest); ++v)
            removeItem(keychain, restrictedKeyAccount(workspaceId, access, v));
}

std::optional<std::string> keyAccount(const DriveEntry& entry, const std::optional<std::string>& workspaceId) {
    if (!workspaceId) return std::string(personalKeyAccount);
    auto version = entry.keyVersion.value_or(1);
    if (entry.keyScope == "restricted") {
        // Giving no account here keeps a restricted entry from falling through to the workspace
        // key below.
        if (!entry.keyAccess) return std::nullopt;
        return restrictedKeyAccount(*workspaceId, *entry.keyAccess, version);
    }
    return workspaceKeyAccount(*workspaceId, version);
}

std::optional<Bytes> keyData(const DriveEntry& entry, const std::optional<std::string>& workspaceId,
                             const SharedKeychain& keychain) {
    auto account = keyAccount(entry, workspaceId);
    if (!account) return std::nullopt;
    return keychain.read(*account).data;
}

}  // namespace tarnu
