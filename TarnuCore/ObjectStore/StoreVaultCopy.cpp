/*
 * Encodes the vault copy as JSON carrying its own digest and moves it to and from one object in
 * the store. encode and decode build the digested part through the same bodyOf, so both sides hash
 * the same text. A caller reads first and passes the tag it got to write, which makes the
 * replacement conditional on nothing having changed in between.
 */
#include "TarnuCore/ObjectStore/StoreVaultCopy.h"

#include <nlohmann/json.hpp>

#include "TarnuCrypto/Digest.h"

namespace tarnu {

using nlohmann::json;

namespace {

std::string digestOf(const json& body) {
    // nlohmann's json keeps object keys sorted and dump adds no spaces here, so equal values give
    // equal text whatever order the keys arrived in.
    const std::string text = body.dump();
    const auto digest = sha256(asBytes(text));
    return hexLower(ByteView(digest.data(), digest.size()));
}

json bodyOf(const StoreVaultCopy& copy) { return json{{"file", copy.file}, {"keyID", copy.keyID}}; }

}  // namespace

Bytes StoreVaultCopy::encode() const {
    json body = bodyOf(*this);
    // The right side is evaluated before the key is inserted, so the digest covers file and keyID
    // alone, as decode expects.
    body["digest"] = digestOf(body);
    const std::string text = body.dump();
    return Bytes(text.begin(), text.end());
}

StoreVaultCopy StoreVaultCopy::decode(ByteView bytes) {
    try {
        const json document = json::parse(bytes.begin(), bytes.end());
        if (!document.is_object() || document.size() != 3) throw DamagedVaultCopy();
        StoreVaultCopy copy{document.at("keyID").get<std::string>(), document.at("file").get<VaultFile>()};
        const auto& digest = document.at("digest");
        // Re-encoded from the values read: any changed byte of them, or of
        // the digest, shows.
        if (!digest.is_string() || digest.get<std::string>() != digestOf(bodyOf(copy))) throw DamagedVaultCopy();
        return copy;
    } catch (const json::exception&) {
        throw DamagedVaultCopy();
    }
}

StoreVaultRead StoreVaultCopies::read(ObjectStore& store) {
    auto stored = store.getObject(std::string(StoreVaultCopy::key), std::nullopt);
    if (stored.kind != StoredObject::Kind::found) return StoreVaultRead::missing();
    StoreVaultRead read;
    // Set before the size and digest tests, so that a damaged copy can still be replaced through
    // its tag.
    read.etag = stored.etag;
    if (stored.data.size() > StoreVaultCopy::maxBytes) {
        read.kind = StoreVaultRead::Kind::damaged;
        return read;
    }
    try {
        read.copy = StoreVaultCopy::decode(stored.data);
        read.kind = StoreVaultRead::Kind::found;
    } catch (const DamagedVaultCopy&) {
        read.kind = StoreVaultRead::Kind::damaged;
    }
    return read;
}

void StoreVaultCopies::write(ObjectStore& store, const StoreVaultCopy& copy,
                             const std::optional<std::string>& replacingTag) {
    const Bytes bytes = copy.encode();
    const auto condition = replacingTag ? WriteCondition::ifMatch(*replacingTag) : WriteCondition::ifNoneExists();
    if (store.putObject(std::string(StoreVaultCopy::key), bytes, condition)) return;
    // The store took the bytes without vouching for the condition: what it
    // holds now says whether they are ours.
    auto stored = store.getObject(std::string(StoreVaultCopy::key), std::nullopt);
    // Identical bytes from another writer pass as well, since the stored result is the same.
    if (stored.kind != StoredObject::Kind::found || stored.data != bytes) throw WriteConflict();
}

}  // namespace tarnu
