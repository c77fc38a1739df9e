// A signed log object as the service serves it. Parsing throws JCSError
// only; a parsed object decodes to its entry and signature, re-encodes to
// bytes that parse as the same object, and verifying it never throws.
#include "TarnuCrypto/JCS.h"
#include "TarnuCrypto/LogObject.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LogObject object;
    try {
        object = LogObject::parsing(fuzz::bytes(data, size));
    } catch (const JCSError&) {
        return 0;
    }
    auto decoded = object.decoded();
    fuzz::expect(decoded.has_value(), "a parsed log object decodes");
    try {
        fuzz::expect(LogObject::parsing(object.encoded()) == object, "a log object parses as encoded");
    } catch (const JCSError&) {
        fuzz::broken("a log object parses as encoded");
    }
    fuzz::expect(LogObject::fromBytes(decoded->first, decoded->second) == object,
                 "a log object's texts are the strict base64 of its bytes");
    Bytes key(32, 0x42);
    for (auto purpose : allLogPurposes) LogSignature::verify(decoded->second, decoded->first, purpose, key);
    return 0;
}
