// The identity record and what it carries: the input as the plaintext of a
// record sealed here under either purpose, and as the JSON of an anchor record
// and of a heard head. Opening throws TarnuCryptoError only, the JSON readers
// nlohmann::json's errors only. A record that opens seals and opens again
// with the same keys, device id and anchor; an anchor or heard head that reads
// writes back JSON that reads as itself, and an anchor merged with itself
// finds no fork. Any text gives a 36-character anchor device id.
#include <nlohmann/json.hpp>

#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCore/Teams/HeardHead.h"
#include "TarnuCore/Teams/IdentityRecord.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

namespace {

void openRecord(ByteView plaintext, std::string_view purpose) {
    const Vault& vault = fuzz::fixedVault();
    try {
        auto record = IdentityRecord::open(vault.sealMetadata(plaintext, purpose), vault, purpose);
        auto again = IdentityRecord::open(record.seal(vault, purpose), vault, purpose);
        fuzz::expect(again.sameKeys(record.identity) && !again.wasV1 && !again.identity.gainedSigningKey,
                     "a record seals with its keys");
        fuzz::expect(again.deviceId == record.deviceId && again.anchor == record.anchor,
                     "a record seals with its device id and anchor");
    } catch (const TarnuCryptoError&) {
    }
}

void readAnchor(const nlohmann::json& json) {
    try {
        auto anchor = json.get<Anchor>();
        fuzz::expect(nlohmann::json::parse(nlohmann::json(anchor).dump()).get<Anchor>() == anchor,
                     "an anchor record writes back as itself");
        auto merged = anchor.merging(anchor, [](const auto&, const auto&, const auto&) { return true; });
        fuzz::expect(merged.forks.empty() && merged.anchor.teams == anchor.teams,
                     "an anchor merged with itself is unchanged");
        anchor.unionWith(Anchor{});
    } catch (const nlohmann::json::exception&) {
    }
}

void readHeardHead(const nlohmann::json& json) {
    try {
        auto head = json.get<HeardHead>();
        fuzz::expect(nlohmann::json(head).get<HeardHead>() == head, "a heard head writes back as itself");
    } catch (const nlohmann::json::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::bytes(data, size);
    openRecord(input, IdentityRecord::storePurpose);
    openRecord(input, IdentityRecord::keychainPurpose);
    auto json = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
    if (!json.is_discarded()) {
        readAnchor(json);
        readHeardHead(json);
        if (json.is_object() && json.contains("anchor")) readAnchor(json["anchor"]);
    }
    fuzz::expect(anchorDeviceId(fuzz::text(data, size)).size() == 36, "an anchor device id is a UUID text");
    return 0;
}
