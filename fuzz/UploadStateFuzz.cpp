// The state file of an unfinished encrypted upload, which any program of the
// user can write. Decoding never throws; a decoded state encodes to text that
// decodes as the same state.
#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = EncryptedUploader::State::decode(fuzz::bytes(data, size));
    if (!state) return 0;
    auto again = EncryptedUploader::State::decode(asBytes(state->encoded()));
    fuzz::expect(again == state, "an upload state decodes as encoded");
    return 0;
}
