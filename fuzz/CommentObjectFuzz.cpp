// The two signed bodies of comment objects and the parser of their object
// keys. A body that decodes encodes to bytes that decode and encode to the
// same bytes; a key that parses names this workspace, a drive and an item,
// and a comment (and user) id that holds neither "/" nor ".", so the key
// rebuilt from the context parses to the same purpose and context.
#include "TarnuCore/Collaboration/CommentBody.h"
#include "TarnuCore/Collaboration/CommentKeys.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input = fuzz::bytes(data, size);
    try {
        auto body = CommentBody::decode(input);
        // Dates are kept to milliseconds and false `team` is left out, so
        // the encoded form is what must be stable.
        const Bytes once = body.encode();
        fuzz::expect(CommentBody::decode(once).encode() == once, "a comment body survives encoding");
    } catch (const CommentBodyError&) {
    }
    try {
        auto body = ReactionBody::decode(input);
        const Bytes once = body.encode();
        fuzz::expect(ReactionBody::decode(once).encode() == once, "a reaction body survives encoding");
    } catch (const CommentBodyError&) {
    }

    auto key = fuzz::text(data, size);
    auto parsed = CommentKeys::parse(key, "w");
    if (!parsed) return 0;
    const auto& context = parsed->context;
    const bool reaction = parsed->purpose == CommentKey::Purpose::reaction;
    fuzz::expect(context.size() == (reaction ? 5u : 4u), "a context names every part of its place");
    fuzz::expect(context[0] == "w", "the context names the workspace asked for");
    for (std::size_t i = 3; i < context.size(); ++i)
        fuzz::expect(CommentKeys::isKeyPart(context[i]), "ids in a key hold no slash or dot");
    const auto drive = UUID::parse(context[1]);
    const auto item = UUID::parse(context[2]);
    fuzz::expect(drive && item && drive->lowercased() == context[1] && item->lowercased() == context[2],
                 "drive and item are lower-case UUIDs");
    const std::string rebuilt = reaction ? CommentKeys::reactionKey("w", *drive, *item, context[3], context[4])
                                         : CommentKeys::key("w", *drive, *item, context[3]);
    fuzz::expect(CommentKeys::parse(rebuilt, "w") == parsed, "a rebuilt key parses to the same place");
    return 0;
}
