// An opened activity batch's text read by the reader's shortcut for the text
// writers give: whatever it reads is exactly what the envelope's general
// reading gives for the same text, which must then open without error.
#include "TarnuCore/Workspace/WrittenEnvelope.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::bytes(data, size);
    auto read = writtenEnvelope(input);
    if (!read) return 0;
    const std::vector<std::string> context = {"T", "2024-05-01", "user", "device", "1"};
    const Vault& vault = fuzz::fixedVault();
    SignedEnvelope general;
    try {
        general = SignedEnvelope::open(vault.sealMetadata(input, labels::activity, context), labels::activity, context,
                                       vault);
    } catch (const TarnuCryptoError&) {
        fuzz::expect(false, "a text the shortcut reads opens as an envelope");
    }
    fuzz::expect(general == *read, "the shortcut reads what the envelope's reading gives");
    return 0;
}
