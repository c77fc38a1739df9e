/*
 * Turns a link secret and an optional password into keys for separate purposes, and uses one of
 * them to encrypt the manifest of shared files. Construction stretches the password once with
 * PBKDF2 and keeps the result; later derivations run HKDF over the secret and that result under a
 * label. Sealing writes the manifest as JSON and encrypts it. Opening decrypts first and only then
 * parses, through field readers that refuse other JSON types.
 */
#include "TarnuCrypto/ShareKey.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <stdexcept>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Teams/Base64URL.h"

namespace tarnu {

namespace {

void wipeText(std::string& text) { wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}); }

// With no destination buffer ICU only validates and measures. Valid non-empty text then reports
// U_BUFFER_OVERFLOW_ERROR, because nothing fits in zero units, so that status counts as a yes;
// malformed bytes give a different failure.
bool isUTF8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<std::int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

// Canonical composition, so that a password typed with a combining accent
// and one typed precomposed give the same key. Requires valid UTF-8.
std::string canonicalComposition(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation is not available");
    icu::UnicodeString composed =
        nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size())), status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    std::string out;
    composed.toUTF8String(out);
    return out;
}

// The iteration count matters only when there is a password to stretch: 0 iterations pass with no
// password or an empty one, and fail with "x".
bool acceptable(std::optional<std::string_view> password, std::uint32_t iterations) {
    if (!password || password->empty()) return true;
    return isUTF8(*password) && password->size() <= INT32_MAX && iterations >= 1 &&
           iterations <= ShareKey::maxIterations;
}

// An integer of exactly the stored kind: texts, fractions and values out of
// range fail the decoding rather than being converted.
std::int64_t signedInteger(const nlohmann::json& value, const char* name) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, so both
    // kinds are taken: 5 returns here, -5 in the next branch. 9223372036854775808, one above
    // INT64_MAX, fails this test and is kept out of the next by its unsigned kind, so it throws
    // instead of wrapping to a negative number.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    throw nlohmann::json::type_error::create(302, std::string(name) + " must be a signed 64-bit integer", &value);
}

// Relies on the parser's choice of kind. A JSON value built in code from a plain int is stored as
// signed and is refused here even when positive.
std::uint64_t unsignedInteger(const nlohmann::json& value, const char* name) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    throw nlohmann::json::type_error::create(302, std::string(name) + " must be an unsigned 64-bit integer", &value);
}

// The reference points into `value` and is good only while that JSON lives; the callers copy it
// into their fields at once.
const std::string& text(const nlohmann::json& value, const char* name) {
    if (!value.is_string())
        throw nlohmann::json::type_error::create(302, std::string(name) + " must be a string", &value);
    return value.get_ref<const std::string&>();
}

}  // namespace

ShareKey::ShareKey(ByteView secret, std::optional<std::string_view> password, std::optional<Bytes> salt,
                   std::uint32_t iterations)
    : secret_(secret) {
    require(acceptable(password, iterations), "a share password is UTF-8 and its iteration count is bounded");
    if (!password || password->empty()) return;
    // A fresh salt suits a new link. Rebuilding a password link needs the salt it was made with,
    // since another salt gives another password key and so other derived keys.
    salt_ = salt ? std::move(*salt) : SecureRandom::bytes(saltSize);
    iterations_ = iterations;
    // PBKDF2 works on bytes, so the spelling must be settled first: "e" with U+0301 is 3 bytes in
    // UTF-8, the precomposed letter 2.
    std::string composed = canonicalComposition(*password);
    passwordKey_ = pbkdf2SHA256(asBytes(composed), *salt_, iterations);
    wipeText(composed);
}

ShareKey ShareKey::generate(std::optional<std::string_view> password) {
    return ShareKey(SymmetricKey::generate().bytes(), password);
}

// Tests the secret's length, the password and the iteration count before constructing, so that bad
// outside input gives an empty result rather than the std::logic_error of a failed `require`.
std::optional<ShareKey> ShareKey::fromFragment(std::string_view fragment, std::optional<std::string_view> password,
                                               std::optional<Bytes> salt, std::uint32_t iterations) {
    auto secret = bytesFromBase64URL(fragment);
    std::optional<ShareKey> key;
    if (secret && secret->size() == secretSize && acceptable(password, iterations))
        key.emplace(*secret, password, std::move(salt), iterations);
    // Reached for refused fragments too, such as one that decodes to the wrong length.
    if (secret) wipe(*secret);
    return key;
}

std::string ShareKey::fragment() const { return base64URL(secret()); }

// The input is the 32 secret bytes, followed by the password key if there is one. For a given
// ShareKey only the label tells one derived key from another, so two uses must not share a label,
// and changing a label changes the keys of existing links.
SymmetricKey ShareKey::derive(std::string_view label) const {
    Bytes ikm(secret().begin(), secret().end());
    if (passwordKey_) append(ikm, passwordKey_->bytes());
    SymmetricKey key = hkdfSHA256Key(ikm, {}, asBytes(label));
    wipe(ikm);
    return key;
}

Bytes ShareKey::access() const {
    SymmetricKey access = derive(labels::shareAccess);
    return Bytes(access.bytes().begin(), access.bytes().end());
}

// Hashes the same bytes that access() returns, so a holder of the hash alone can check a presented
// access secret by hashing it.
std::string ShareKey::accessHash() const {
    SymmetricKey access = derive(labels::shareAccess);
    return hexLower(sha256(access.bytes()));
}

// objectKey() uses contentId as it stands, so the lower case set here decides the object's path.
// An entry read by from_json skips this constructor and keeps the case it was stored with.
ShareManifest::File::File(std::string path, std::uint64_t size, std::int64_t chunkSize, const UUID& contentId,
                          const SymmetricKey& key, std::optional<std::string> type)
    : path(std::move(path)),
      size(size),
      chunkSize(chunkSize),
      contentId(contentId.lowercased()),
      key(base64Encode(key.bytes())),
      type(std::move(type)) {}

ShareManifest::ShareManifest(std::string title, std::chrono::system_clock::time_point created, std::vector<File> files)
    : title(std::move(title)),
      // duration_cast truncates toward zero, as the stored form asks.
      created(std::chrono::duration_cast<std::chrono::seconds>(created.time_since_epoch()).count()),
      files(std::move(files)) {}

void to_json(nlohmann::json& json, const ShareManifest::File& file) {
    json = {{"path", file.path},
            {"size", file.size},
            {"chunkSize", file.chunkSize},
            {"contentId", file.contentId},
            {"key", file.key}};
    if (file.type) json["type"] = *file.type;
}

// A missing key makes at() throw out_of_range and a wrong type throws type_error. Both derive from
// nlohmann::json::exception, which ShareManifest::open catches; `file` may be partly filled by
// then.
void from_json(const nlohmann::json& json, ShareManifest::File& file) {
    file.path = text(json.at("path"), "path");
    file.size = unsignedInteger(json.at("size"), "size");
    file.chunkSize = signedInteger(json.at("chunkSize"), "chunkSize");
    file.contentId = text(json.at("contentId"), "contentId");
    file.key = text(json.at("key"), "key");
    auto type = json.find("type");
    if (type == json.end() || type->is_null())
        file.type.reset();
    else
        file.type = text(*type, "type");
}

void to_json(nlohmann::json& json, const ShareManifest& manifest) {
    json = {{"v", manifest.v}, {"title", manifest.title}, {"created", manifest.created}, {"files", manifest.files}};
}

void from_json(const nlohmann::json& json, ShareManifest& manifest) {
    manifest.v = signedInteger(json.at("v"), "v");
    manifest.title = text(json.at("title"), "title");
    manifest.created = signedInteger(json.at("created"), "created");
    const auto& files = json.at("files");
    if (!files.is_array()) throw nlohmann::json::type_error::create(302, "files must be an array", &files);
    // Each element goes through the File reader above, so one bad entry fails the whole manifest.
    manifest.files = files.get<std::vector<ShareManifest::File>>();
}

Bytes ShareManifest::seal(const ShareKey& key) const {
    // dump() throws type_error if a title, path or other string is not valid UTF-8, so such a
    // manifest is not sealed.
    std::string plain = nlohmann::json(*this).dump();
    // One label picks the key and the other is authenticated with the data; open must use the same
    // pair.
    Bytes sealed = AESGCM::seal(key.derive(labels::shareManifest), asBytes(plain), asBytes(labels::share));
    wipeText(plain);
    return sealed;
}

ShareManifest ShareManifest::open(ByteView sealed, const ShareKey& key) {
    auto plain = AESGCM::open(key.derive(labels::shareManifest), sealed, asBytes(labels::share));
    if (!plain) throw TarnuCryptoError::authenticationFailed();
    try {
        ShareManifest manifest = nlohmann::json::parse(plain->begin(), plain->end()).get<ShareManifest>();
        wipe(*plain);
        return manifest;
    } catch (const nlohmann::json::exception&) {
        wipe(*plain);
        throw TarnuCryptoError::authenticationFailed();
    }
}

}  // namespace tarnu
