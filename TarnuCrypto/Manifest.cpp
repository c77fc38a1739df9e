/*
 * Converts manifests to and from JSON and seals them through the vault under the manifest label.
 * Sealing dumps the entries and hands the bytes to the overload that takes JSON; opening goes
 * through openJSON and then from_json, which checks each entry. A caller that uses openJSON
 * directly gets the decrypted bytes without those checks.
 */
#include "TarnuCrypto/Manifest.h"

#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu {

// The key uses lower case although the JSON holds the id in upper case, so the two texts cannot be
// compared directly.
std::string Manifest::Entry::objectKey() const { return "v/" + fileId.lowercased(); }

void to_json(nlohmann::json& json, const Manifest::Entry& entry) {
    json = nlohmann::json{{"fileId", entry.fileId.uppercased()},
                          {"path", entry.path},
                          {"plaintextSize", entry.plaintextSize},
                          {"chunkSize", entry.chunkSize}};
}

void from_json(const nlohmann::json& json, Manifest::Entry& entry) {
    auto id = UUID::parse(json.at("fileId").get<std::string>());
    if (!id) throw nlohmann::json::other_error::create(501, "fileId is not a UUID", &json);
    const auto& size = json.at("plaintextSize");
    const auto& chunk = json.at("chunkSize");
    // The types are tested first because get would quietly convert a fraction such as 1.5. A
    // chunkSize of 2^63 or more passes here, turns negative in the signed conversion and is caught
    // by the check for values below 1.
    if (!size.is_number_unsigned() || !chunk.is_number_integer())
        throw nlohmann::json::type_error::create(302, "sizes must be integers", &json);
    Manifest::Entry out{*id, json.at("path").get<std::string>(), size.get<std::uint64_t>(), chunk.get<std::int64_t>()};
    if (out.chunkSize < 1) throw nlohmann::json::out_of_range::create(406, "chunkSize is out of range", &json);
    // The layout is computed only to see whether it throws. Its logic_error becomes a JSON
    // exception, which is the kind that open catches.
    try {
        (void)ChunkLayout(out.plaintextSize, out.chunkSize).ciphertextSize();
    } catch (const std::logic_error&) {
        throw nlohmann::json::out_of_range::create(406, "plaintextSize is out of range", &json);
    }
    // Assigned last, so a refused entry leaves the target unchanged.
    entry = std::move(out);
}

void to_json(nlohmann::json& json, const Manifest& manifest) { json = nlohmann::json{{"entries", manifest.entries}}; }

void from_json(const nlohmann::json& json, Manifest& manifest) {
    manifest.entries = json.at("entries").get<std::vector<Manifest::Entry>>();
}

// dump throws a JSON exception when a path is not valid UTF-8. The dumped string is a temporary
// that lives until the call returns, so the view of it stays valid.
Bytes Manifest::seal(const Vault& vault) const { return seal(asBytes(nlohmann::json(*this).dump()), vault); }

Bytes Manifest::seal(ByteView json, const Vault& vault) { return vault.sealMetadata(json, labels::manifest); }

AESGCM::Sealer Manifest::sealer(const Vault& vault, std::size_t expectedSize) {
    return vault.metadataSealer(labels::manifest, {}, expectedSize);
}

Bytes Manifest::openJSON(ByteView sealed, const Vault& vault) { return vault.openMetadata(sealed, labels::manifest); }

Manifest Manifest::open(ByteView sealed, const Vault& vault) {
    auto json = openJSON(sealed, vault);
    try {
        return nlohmann::json::parse(json.begin(), json.end()).get<Manifest>();
    } catch (const nlohmann::json::exception&) {
        throw TarnuCryptoError::authenticationFailed();
    }
}

}  // namespace tarnu
