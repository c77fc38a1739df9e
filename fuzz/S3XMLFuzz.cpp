// The XML bodies of the object store's answers: error documents and the
// answer that starts a multipart upload. Reading never throws and a value
// found is valid UTF-8 whatever the body held, so it can go into an error's
// text and a log.
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/ObjectStore/R2Error.h"
#include "TarnuCrypto/JSONText.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = fuzz::bytes(data, size);
    for (const char* name : {"Code", "Message", "UploadId", "ETag"}) {
        auto value = xmlElementValue(name, body);
        if (value) fuzz::expect(JSONText::isValidUTF8(*value), "a value read from XML is UTF-8");
    }
    auto error = R2Error::http(500, xmlElementValue("Code", body), xmlElementValue("Message", body));
    error.what();
    return 0;
}
