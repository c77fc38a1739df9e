// Object keys of activity batches as the service lists them. A key that
// parses is rebuilt from its parts into a key that parses to the same parts,
// and a user or device part never holds "/" or ".", so the rebuilt key is
// the canonical form of the listed one.
#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto key = fuzz::text(data, size);
    auto parts = ActivityKeys::parse(key);
    if (!parts) return 0;
    for (const auto* piece : {&parts->day, &parts->user, &parts->device}) {
        fuzz::expect(!piece->empty() && piece->find('/') == std::string::npos, "key parts are single path pieces");
    }
    fuzz::expect(parts->user.find('.') == std::string::npos && parts->device.find('.') == std::string::npos,
                 "user and device hold no dot");
    auto rebuilt = ActivityKeys::key("w", parts->day, parts->user, parts->device, parts->seq, parts->access);
    fuzz::expect(ActivityKeys::parse(rebuilt) == parts, "a rebuilt key parses to the same parts");
    return 0;
}
