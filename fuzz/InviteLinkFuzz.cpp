// Pasted invite links. Whatever the parser accepts must name a well-formed
// invite, and the app form it writes must read back as the same invite and
// key: the application rebuilds pasted links from what was parsed, and a
// link that changed on the way would send the person to another invite.
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamInviteLink.h"
#include "fuzz/FuzzSupport.h"

using namespace tarnu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text(data, size);
    for (bool pasted : {false, true}) {
        std::optional<TeamInviteLink> link;
        try {
            link = pasted ? TeamInviteLink::parseText(text) : TeamInviteLink::parse(text);
        } catch (const TeamError& error) {
            fuzz::expect(error == TeamError::badLink(), "a refused link is always badLink");
            continue;
        }
        fuzz::expect(TeamInviteLink::isValidId(link->id), "an accepted id has the invite pattern");
        const std::string written = link->appURL();
        fuzz::expect(written.starts_with("tarnu://join/"), "the written form is the app form");
        TeamInviteLink again = TeamInviteLink::parse(written);
        fuzz::expect(again.id == link->id, "the app form keeps the id");
        fuzz::expect(again.key == link->key, "the app form keeps the key");
        fuzz::expect(TeamInviteLink::parseText(written).id == link->id, "the app form reads the same when pasted");
    }
    return 0;
}
