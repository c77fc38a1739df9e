// The vault file as the service returns it, opened with a passphrase, and a
// recovery key as typed. Reading the file throws nlohmann::json's errors,
// opening and recovery throw TarnuCryptoError; nothing else may escape. A
// file that reads must write back to JSON that reads as the same file.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "TarnuCrypto/TarnuCryptoError.h"
#include "TarnuCrypto/Vault.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

namespace {

// Real counts make one unlock take a second; the fuzzer needs thousands a
// second. Counts outside the accepted range stay as they are, so the refusal
// is still reached.
constexpr std::uint32_t fuzzIterations = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!json.is_discarded()) {
        try {
            VaultFile file;
            json.get_to(file);
            VaultFile again;
            nlohmann::json(file).get_to(again);
            fuzz::expect(again == file, "a vault file writes back as itself");
            if (file.iterations > fuzzIterations && file.iterations <= VaultFile::maxIterations)
                file.iterations = 1 + file.iterations % fuzzIterations;
            try {
                Vault::open(file, "correct horse battery staple");
            } catch (const TarnuCryptoError&) {
            }
        } catch (const nlohmann::json::exception&) {
        }
    }
    try {
        Vault::fromRecoveryKey(fuzz::text(data, size));
    } catch (const TarnuCryptoError&) {
    }
    return 0;
}
