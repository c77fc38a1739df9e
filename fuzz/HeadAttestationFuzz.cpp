// A head attestation received from another member's computer: verified as
// a stored object against a team and a signing key, and read from any JSON.
// Verifying refuses only with encoding, schema, team or badSignature, the
// reader only with schema; an attestation that verifies or reads writes back
// the canonical bytes it came from. Each object is verified twice: against
// the seeds' team and author, and against the team it names, so that the
// signature check is reached too.
#include "TarnuCore/Teams/HeadAttestation.h"
#include "TarnuCore/Teams/LogJSON.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

namespace {

// The team and author of the seed attestation in tests/data/logs/.
constexpr std::string_view seedTeam = "a2f165afcbea13400ef821c27d852452";

const Bytes& seedAuthor() {
    static const Bytes key = Ed25519PrivateKey::fromRaw(Bytes(32, 0x02))->publicKey();
    return key;
}

void verify(const LogObject& object, std::string_view team, const Bytes& canonical) {
    try {
        auto attestation = HeadAttestation::verify(object, team, seedAuthor());
        fuzz::expect(attestation.team == team, "a verified attestation names the team");
        fuzz::expect(JCS::encode(attestation.json()) == canonical, "a verified attestation writes back its bytes");
    } catch (const LogError& error) {
        auto code = error.code();
        fuzz::expect(code == LogError::Case::encoding || code == LogError::Case::schema ||
                         code == LogError::Case::team || code == LogError::Case::badSignature,
                     "verifying refuses with encoding, schema, team or badSignature alone");
    }
}

void read(const JSONValue& json) {
    try {
        auto attestation = HeadAttestation::fromJSON(json);
        fuzz::expect(JCS::encode(attestation.json()) == JCS::encode(json), "an attestation read writes back its JSON");
    } catch (const LogError& error) {
        fuzz::expect(error.code() == LogError::Case::schema, "the reader refuses with schema alone");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::bytes(data, size);
    try {
        auto object = LogObject::parsing(input);
        // parsing checks only that both members are strings: what is not
        // strict base64 decodes to nothing, and verifying must refuse it.
        auto decoded = object.decoded();
        Bytes bytes = decoded ? decoded->first : Bytes{};
        verify(object, seedTeam, bytes);
        if (!decoded) return 0;
        try {
            auto team = JCS::parseCanonical(bytes)["team"];
            if (team && team->asString()) verify(object, *team->asString(), bytes);
        } catch (const JCSError&) {
        }
    } catch (const JCSError&) {
    }
    try {
        read(JCS::parse(input));
    } catch (const JCSError&) {
    }
    return 0;
}
