// An abandon record as the service serves it. Reading throws LogError schema
// only; a record read back writes JSON that reads as the same record, and
// verifying the bytes as a signed record throws only LogError.
#include "TarnuCore/Teams/Abandon.h"
#include "TarnuCore/Teams/LogError.h"
#include "TarnuCrypto/JCS.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::bytes(data, size);
    const Abandon::Signer owner{"owner", Bytes(32, 0x42)};
    try {
        Abandon::verify(LogObject::fromBytes(input, Bytes(64, 1)), "0123456789abcdef0123456789abcdef", Bytes(32, 0x47),
                        owner, std::vector<Abandon::Signer>{{"a", Bytes(32, 0x43)}});
    } catch (const LogError&) {
    }
    JSONValue json;
    try {
        json = JCS::parse(input);
    } catch (const JCSError&) {
        return 0;
    }
    Abandon record;
    try {
        record = Abandon::fromJSON(json);
    } catch (const LogError& error) {
        fuzz::expect(error.code() == LogError::Case::schema, "a record is refused only as schema");
        return 0;
    }
    try {
        fuzz::expect(Abandon::fromJSON(JCS::parseCanonical(JCS::encode(record.json()))) == record,
                     "a record reads back as written");
    } catch (const std::exception&) {
        fuzz::broken("a record reads back as written");
    }
    record.unsignedBytes();
    return 0;
}
