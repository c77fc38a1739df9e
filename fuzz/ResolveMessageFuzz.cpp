// A resolve-thread comment as another member wrote it. Reading never throws;
// a message read writes a text that reads as the same message, and checking
// its approval never throws.
#include "TarnuCore/Teams/ResolveDraft.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text(data, size);
    std::optional<ResolveMessage> message;
    try {
        message = ResolveMessage::fromText(text);
    } catch (...) {
        fuzz::broken("reading a comment never throws");
    }
    if (!message) return 0;
    fuzz::expect(message->v == 1, "only version 1 is read");
    fuzz::expect(ResolveMessage::fromText(message->text("Team")) == message, "a message reads back as written");
    message->draft.verify(message->approval(), Bytes(32, 0x42));
    message->draft.id();
    return 0;
}
