/*
 * Derives several values from one 32-byte secret by running HKDF with a label for each use, so a
 * holder of the secret can compute them again without anything else being stored. The same secret
 * yields the AES-GCM key that seals a JSON bundle of team keys, with the workspace id as
 * associated data. seal checks its arguments before writing, and openSealed applies the same rules
 * to what it decrypts, then hands back a typed result or throws one uniform error.
 */
#include "TarnuCrypto/Teams/InviteKey.h"

#include <nlohmann/json.hpp>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Teams/Base64URL.h"

namespace tarnu {

namespace {

constexpr std::size_t hashSize = 32;

// Yields the invite label, "|" and the workspace id. Both seal and openSealed build it here, since
// a single differing byte makes the bundle fail to open.
Bytes associatedData(std::string_view workspaceId) {
    Bytes out;
    append(out, labels::invite);
    append(out, "|");
    append(out, workspaceId);
    return out;
}

// A JSON integer that fits a signed 64-bit number; fractions, texts and
// out-of-range values are not numbers of this format.
std::optional<std::int64_t> integer(const nlohmann::json& value) {
    // The unsigned case comes first because nlohmann also reports unsigned values as integers, and
    // reading 9223372036854775808 as signed would turn it negative instead of refusing it.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// A missing field, a non-string, bad base64 and a wrong decoded length all give nothing, so
// callers need a single test before they use the bytes.
std::optional<Bytes> base64Field(const nlohmann::json& object, const char* name, std::size_t size) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    auto bytes = base64Decode(it->get_ref<const std::string&>());
    if (!bytes || bytes->size() != size) return std::nullopt;
    return bytes;
}

[[noreturn]] void fail() { throw TarnuCryptoError::badWrappedKey(); }

}  // namespace

// SymmetricKey refuses any length but 32.
InviteKey::InviteKey(ByteView secret) : secret_(secret) {}

InviteKey InviteKey::generate() { return InviteKey(SymmetricKey::generate().bytes()); }

std::optional<InviteKey> InviteKey::fromFragment(std::string_view fragment) {
    auto bytes = bytesFromBase64URL(fragment);
    // The length is checked here because the constructor takes exactly 32 bytes as a precondition,
    // while a fragment can decode to any length.
    if (!bytes || bytes->size() != secretSize) {
        if (bytes) wipe(*bytes);
        return std::nullopt;
    }
    InviteKey key(*bytes);
    // The key has its own copy by now; wiping before the constructor ran would leave a key of
    // cleared bytes.
    wipe(*bytes);
    return key;
}

std::string InviteKey::fragment() const { return base64URL(secret()); }

Bytes InviteKey::access() const { return hkdfSHA256(secret(), {}, asBytes(labels::inviteAccess), 32); }

std::string InviteKey::accessHash() const {
    Bytes secretAccess = access();
    std::string hash = hexLower(sha256(secretAccess));
    wipe(secretAccess);
    return hash;
}

// The seed depends on the secret alone, so each call rebuilds the same key pair and joinKey stays
// stable for a given invite.
Ed25519PrivateKey InviteKey::signingKey() const {
    Bytes seed = hkdfSHA256(secret(), {}, asBytes(labels::inviteSign), Ed25519PrivateKey::rawSize);
    auto key = Ed25519PrivateKey::fromRaw(seed);
    wipe(seed);
    return *key;
}

Bytes InviteKey::joinKey() const { return signingKey().publicKey(); }

Bytes InviteKey::seal(const std::map<std::int64_t, SymmetricKey>& keys, std::string_view workspaceId,
                      const std::optional<Bytes>& genesis, const std::optional<Head>& head) const {
    // A bundle that breaks these would seal without error and never open.
    require(!keys.empty() && keys.begin()->first >= 1, "an invite bundle holds keys of versions 1 and up");
    require(!genesis || genesis->size() == hashSize, "a genesis hash is 32 bytes");
    require(!head || (head->seq >= 1 && head->hash.size() == hashSize), "a log head has seq >= 1 and a 32-byte hash");

    nlohmann::json list = nlohmann::json::array();
    for (const auto& [version, key] : keys)
        list.push_back({{"keyVersion", version}, {"key", base64Encode(key.bytes())}});
    nlohmann::json bundle = {{"v", 1}, {"keys", std::move(list)}};
    // With only one of the two given, the bundle stays at version 1 and the lone value is left
    // out.
    if (genesis && head) {
        bundle["v"] = 2;
        bundle["genesis"] = base64Encode(*genesis);
        bundle["head"] = {{"seq", head->seq}, {"hash", base64Encode(head->hash)}};
    }
    std::string plain = bundle.dump();
    SymmetricKey bundleKey = hkdfSHA256Key(secret(), {}, asBytes(labels::invite));
    Bytes sealed = AESGCM::seal(bundleKey, asBytes(plain), associatedData(workspaceId));
    wipe({reinterpret_cast<std::uint8_t*>(plain.data()), plain.size()});
    return sealed;
}

InviteKey::Sealed InviteKey::openSealed(ByteView sealed, std::string_view workspaceId) const {
    SymmetricKey bundleKey = hkdfSHA256Key(secret(), {}, asBytes(labels::invite));
    auto plain = AESGCM::open(bundleKey, sealed, associatedData(workspaceId));
    if (!plain) fail();
    // With exceptions switched off, malformed JSON gives a discarded value, which is no object and
    // so fails two lines below like other bad input.
    nlohmann::json bundle = nlohmann::json::parse(plain->begin(), plain->end(), nullptr, false);
    wipe(*plain);
    if (!bundle.is_object()) fail();

    Sealed result;
    auto list = bundle.find("keys");
    if (list == bundle.end() || !list->is_array()) fail();
    for (const auto& entry : *list) {
        if (!entry.is_object() || !entry.contains("keyVersion")) fail();
        auto version = integer(entry["keyVersion"]);
        if (!version || *version < 1) fail();
        auto key = base64Field(entry, "key", SymmetricKey::size);
        if (!key) fail();
        // A version listed twice keeps the key of its later entry.
        result.keys.insert_or_assign(*version, SymmetricKey(*key));
        wipe(*key);
    }
    auto version = bundle.contains("v") ? integer(bundle["v"]) : std::nullopt;
    if (result.keys.empty() || !version || (*version != 1 && *version != 2)) fail();
    // Version 1 ends here, so a genesis or head field inside such a bundle is ignored; version 2
    // must have both.
    if (*version == 1) return result;

    result.genesis = base64Field(bundle, "genesis", hashSize);
    auto head = bundle.find("head");
    if (!result.genesis || head == bundle.end() || !head->is_object() || !head->contains("seq")) fail();
    auto seq = integer((*head)["seq"]);
    auto hash = base64Field(*head, "hash", hashSize);
    if (!seq || *seq < 1 || !hash) fail();
    result.head = Head{*seq, std::move(*hash)};
    return result;
}

// Drops genesis and head from the result, yet a version 2 bundle with a bad one still fails, as
// openSealed checks them first.
std::map<std::int64_t, SymmetricKey> InviteKey::open(ByteView sealed, std::string_view workspaceId) const {
    return openSealed(sealed, workspaceId).keys;
}

}  // namespace tarnu
