// A batch body from another member's computer, opened and read. The reader
// refuses only with ActivityError; a batch it reads is written again as a
// body that reads back as the same batch. The same bytes are also sealed and
// signed as a batch would be and opened again, so the envelope's reader sees
// them too. Whatever the written form's shortcut reads, the general reading
// reads as the same batch.
#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Signatures.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

namespace {

const Ed25519PrivateKey& author() {
    static const Ed25519PrivateKey key = *Ed25519PrivateKey::fromRaw(Bytes(32, 0x07));
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::bytes(data, size);
    // The written form's shortcut takes a text only as the general reading does.
    if (auto written = ActivityBatch::decodeWritten(input)) {
        try {
            fuzz::expect(ActivityBatch::decodeGeneral(input) == *written, "the shortcut reads as the general reading");
        } catch (const ActivityError&) {
            fuzz::expect(false, "the shortcut reads only what the general reading reads");
        }
    }
    try {
        auto batch = ActivityBatch::decode(input);
        Bytes again;
        try {
            again = batch.encode();
        } catch (const nlohmann::json::exception&) {
            // Text that is not UTF-8 reads, but is never written again.
            return 0;
        }
        fuzz::expect(ActivityBatch::decode(again).encode() == again, "a batch read writes back as itself");
        const std::vector<std::string> context = batch.signingContext();
        auto sealed = SignedEnvelope::seal(again, labels::activity, context, author(), fuzz::fixedVault());
        auto opened = SignedEnvelope::open(sealed, labels::activity, context, fuzz::fixedVault());
        fuzz::expect(opened.body == again, "a sealed batch opens to its body");
        fuzz::expect(opened.verify(labels::activity, context, author().publicKey()), "its signature verifies");
    } catch (const ActivityError&) {
    }
    return 0;
}
