#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "TarnuCrypto/Teams/InviteKey.h"

namespace tarnu {

// An invite link: the invite's identifier and, for a link invite, the invite
// secret from the link's fragment. Read in both forms,
//   tarnu://join/<id>[#<key>]          (the app form; scheme and host in any case)
//   http(s)://<any host>/i/<id>[#<key>] (the web form)
// and written only in the app form. Reading never fetches or opens the
// link: any host (plain http included) is fine because nothing is ever sent
// to it. The fragment is a secret: never log a link.
struct TeamInviteLink {
    // 22 characters, each A-Z, a-z, 0-9, "-" or "_".
    std::string id;
    std::optional<InviteKey> key;

    static constexpr std::size_t idLength = 22;

    // Throws TeamError::badLink for anything but a complete invite link; a
    // fragment that is present but not a 32-byte invite key fails the link.
    static TeamInviteLink parse(std::string_view url);
    // Pasted text: white space, newlines, "<", ">", '"' and "'" around the
    // link are dropped first.
    static TeamInviteLink parseText(std::string_view text);

    // The link of an e-mailed invite carries no secret.
    bool isEmailed() const { return !key.has_value(); }
    // "tarnu://join/" + id, then "#" and the key's fragment when there is a
    // key. Throws TeamError::badLink for an id outside the pattern above
    // (possible only for a value made by hand), so that no other text is
    // ever written into the link.
    std::string appURL() const;

    static bool isValidId(std::string_view id);
};

}  // namespace tarnu
