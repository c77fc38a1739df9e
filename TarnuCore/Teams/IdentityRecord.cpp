#include "TarnuCore/Teams/IdentityRecord.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "TarnuCore/Teams/AnchorJSON.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

namespace {

constexpr std::int64_t currentVersion = 2;
constexpr std::int64_t firstVersion = 1;

// Buffers that hold key material or the record's plaintext, wiped when they
// go. Each is sized before it is filled: a buffer that grew would leave its
// earlier copy behind unwiped.
struct WipedBytes {
    Bytes bytes;
    ~WipedBytes() { wipe(bytes); }
};

struct WipedText {
    std::string text;
    ~WipedText() { wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.capacity()}); }
};

[[noreturn]] void corrupt() { throw TarnuCryptoError::corruptVault(); }

// The record's plaintext is read here rather than by a JSON library, whose
// parsers copy every token into buffers of their own that nobody wipes. This
// reader only finds the top-level members; the members that hold no secret
// are then parsed (and so checked) as JSON on their own, and the two key
// members are taken straight out of the wiped plaintext.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && isSpace(text[at])) ++at;
    return at;
}

constexpr std::size_t none = std::string_view::npos;

// The end of the string whose opening quote is at `at`, or none.
std::size_t stringEnd(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return none;
}

// The end of the value that starts at `at`, or none. Only the extent is found
// here; whoever reads the value checks it.
std::size_t valueEnd(std::string_view text, std::size_t at) {
    if (at >= text.size()) return none;
    char first = text[at];
    if (first == '"') return stringEnd(text, at);
    if (first == '{' || first == '[') {
        std::size_t depth = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            char c = text[i];
            if (c == '"') {
                std::size_t end = stringEnd(text, i);
                if (end == none) return none;
                i = end - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return none;
    }
    std::size_t end = at;
    while (end < text.size() && !isSpace(text[end]) && text[end] != ',' && text[end] != '}' && text[end] != ']') ++end;
    return end == at ? none : end;
}

struct Member {
    std::string key;
    std::string_view value;  // the value's text, inside the plaintext
};

// The members of the one top-level object; nothing when the text is no
// object, has anything after it, or names a member twice.
std::optional<std::vector<Member>> topLevelMembers(std::string_view text) {
    std::vector<Member> members;
    std::size_t at = skipSpace(text, 0);
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    at = skipSpace(text, at + 1);
    bool closed = at < text.size() && text[at] == '}';
    if (closed) ++at;
    while (!closed) {
        if (at >= text.size() || text[at] != '"') return std::nullopt;
        std::size_t keyEnd = stringEnd(text, at);
        if (keyEnd == none) return std::nullopt;
        auto key = nlohmann::json::parse(text.begin() + at, text.begin() + keyEnd, nullptr, false);
        if (!key.is_string()) return std::nullopt;
        at = skipSpace(text, keyEnd);
        if (at >= text.size() || text[at] != ':') return std::nullopt;
        at = skipSpace(text, at + 1);
        std::size_t end = valueEnd(text, at);
        if (end == none) return std::nullopt;
        auto name = key.get<std::string>();
        if (std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.key == name; }))
            return std::nullopt;
        members.push_back({std::move(name), text.substr(at, end - at)});
        at = skipSpace(text, end);
        if (at >= text.size()) return std::nullopt;
        if (text[at] == '}') {
            closed = true;
            ++at;
        } else if (text[at] == ',') {
            at = skipSpace(text, at + 1);
        } else {
            return std::nullopt;
        }
    }
    if (skipSpace(text, at) != text.size()) return std::nullopt;
    return members;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The content of a JSON string holding base64, unescaped into `out` (reserved
// by the caller to the quoted text's size). Refuses what no base64 text can
// be: a character outside ASCII or a control character, escaped or not.
bool unquoteKeyText(std::string_view quoted, std::string& out) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
    std::string_view inner = quoted.substr(1, quoted.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        auto c = static_cast<unsigned char>(inner[i]);
        if (c < 0x20 || c >= 0x80) return false;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (++i >= inner.size()) return false;
        char escaped = inner[i];
        if (escaped == '"' || escaped == '\\' || escaped == '/') {
            out.push_back(escaped);
        } else if (escaped == 'u') {
            if (inner.size() - i < 5) return false;
            int code = 0;
            for (std::size_t k = 1; k <= 4; ++k) {
                int digit = hexValue(inner[i + k]);
                if (digit < 0) return false;
                code = code * 16 + digit;
            }
            if (code < 0x20 || code >= 0x80) return false;
            out.push_back(static_cast<char>(code));
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// A private key member: a JSON string of standard base64 of 32 bytes.
template <class Key>
std::optional<Key> privateKeyMember(std::string_view quoted) {
    WipedText text;
    text.text.reserve(quoted.size());
    if (!unquoteKeyText(quoted, text.text)) return std::nullopt;
    auto decoded = base64Decode(text.text);
    if (!decoded) return std::nullopt;
    WipedBytes raw{std::move(*decoded)};
    return Key::fromRaw(raw.bytes);
}

// A member that holds no secret, parsed as JSON; null reads as absent.
std::optional<nlohmann::json> plainMember(std::string_view text) {
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) corrupt();
    if (value.is_null()) return std::nullopt;
    return value;
}

bool isNull(std::string_view text) { return text == "null"; }

bool isUUIDAt(std::string_view text, std::size_t at) {
    for (std::size_t i = 0; i < 36; ++i) {
        char c = text[at + i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : hexValue(c) < 0) return false;
    }
    return true;
}

}  // namespace

IdentityRecord IdentityRecord::open(ByteView sealed, const Vault& vault, std::string_view purpose) {
    WipedBytes plain{vault.openMetadata(sealed, purpose)};
    std::string_view text(reinterpret_cast<const char*>(plain.bytes.data()), plain.bytes.size());
    auto members = topLevelMembers(text);
    if (!members) corrupt();

    std::optional<std::int64_t> version;
    std::optional<std::string_view> privateText, signingText;
    std::string deviceId;
    Anchor anchor;
    for (const auto& member : *members) {
        if (member.key == "privateKey" || member.key == "signingKey") {
            // Only text is a key; null counts as absent, as everywhere else.
            if (isNull(member.value)) continue;
            if (member.value.front() != '"') corrupt();
            (member.key == "privateKey" ? privateText : signingText) = member.value;
            continue;
        }
        auto value = plainMember(member.value);
        if (!value) continue;
        try {
            if (member.key == "v")
                version = AnchorJSON::integer(*value, "v");
            else if (member.key == "deviceId")
                deviceId = AnchorJSON::string(*value, "deviceId");
            else if (member.key == "anchor")
                anchor = value->get<Anchor>();
        } catch (const nlohmann::json::exception&) {
            corrupt();
        }
    }
    if (!version || !privateText) corrupt();

    if (*version == firstVersion) {
        // The version-1 form is the identity key's own: its reader makes the
        // signing key such a record may lack.
        return {IdentityKey::open(sealed, vault), {}, {}, true};
    }
    if (*version != currentVersion || !signingText) corrupt();
    auto privateKey = privateKeyMember<X25519PrivateKey>(*privateText);
    auto signingKey = privateKeyMember<Ed25519PrivateKey>(*signingText);
    if (!privateKey || !signingKey) corrupt();
    return {IdentityKey(std::move(*privateKey), std::move(*signingKey)), std::move(deviceId), std::move(anchor), false};
}

Bytes IdentityRecord::seal(const Vault& vault, std::string_view purpose) const {
    // Neither the anchor record nor the device id is secret.
    const std::string anchorText = nlohmann::json(anchor).dump();
    const std::string deviceText = nlohmann::json(deviceId).dump();
    WipedText privateText, signingText;
    {
        WipedBytes raw{identity.privateKey.rawRepresentation()};
        privateText.text = base64Encode(raw.bytes);
    }
    {
        WipedBytes raw{identity.signingKey.rawRepresentation()};
        signingText.text = base64Encode(raw.bytes);
    }
    // The members in key order: anchor, deviceId, privateKey, signingKey, v.
    const std::array<std::string_view, 9> pieces = {
        R"({"anchor":)",       anchorText,       R"(,"deviceId":)", deviceText, R"(,"privateKey":")", privateText.text,
        R"(","signingKey":")", signingText.text, R"(","v":2})"};
    std::size_t size = 0;
    for (auto piece : pieces) size += piece.size();
    WipedText plain;
    plain.text.reserve(size);
    for (auto piece : pieces) plain.text += piece;
    return vault.sealMetadata(asBytes(plain.text), purpose);
}

bool IdentityRecord::sameKeys(const IdentityKey& other) const {
    if (identity.publicKey() != other.publicKey()) return false;
    return identity.signingPublicKey() == other.signingPublicKey();
}

std::string anchorDeviceId(const SyncDevice& device) { return anchorDeviceId(device.id); }

std::string anchorDeviceId(std::string_view deviceId) {
    for (std::size_t at = 0; at + 36 <= deviceId.size(); ++at) {
        if (!isUUIDAt(deviceId, at)) continue;
        if (auto uuid = UUID::parse(deviceId.substr(at, 36))) return uuid->lowercased();
    }
    Bytes input = toBytes(labels::anchorDevice);
    append(input, deviceId);
    auto digest = sha256(input);
    UUID derived;
    std::copy_n(digest.begin(), derived.bytes.size(), derived.bytes.begin());
    derived.bytes[6] = (derived.bytes[6] & 0x0f) | 0x40;
    derived.bytes[8] = (derived.bytes[8] & 0x3f) | 0x80;
    return derived.lowercased();
}

}  // namespace tarnu
