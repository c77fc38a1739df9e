#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCrypto/UUID.h"

namespace tarnu {

// One clip that an application holds open.
struct ProxyOfferClip {
    UUID drive;
    std::string path;
    // The name of the application that holds it open.
    std::string app;
    // Big and heavy enough that a proxy would help.
    bool needsProxy = false;

    bool operator==(const ProxyOfferClip&) const = default;
};

// Which single offer to turn editing proxies on to show, given the clips
// open in editing applications. Pure functions.
namespace ProxyOfferRules {

struct Offer {
    UUID drive;
    // The editing application the offer names.
    std::string app;
    // The drive's clips that need a proxy, once each, in text order.
    std::vector<std::string> paths;

    bool operator==(const Offer&) const = default;
};

// "DaVinci Resolve", "Final Cut Pro", or a name that begins with
// "Adobe Premiere Pro"; exact otherwise.
bool isEditor(std::string_view app);

// The drive with the most clips needing a proxy that is neither `enabled`
// nor already `offered` (ties: the drive whose upper-case id sorts first).
std::optional<Offer> pick(const std::vector<ProxyOfferClip>& clips, const std::set<UUID>& enabled,
                          const std::set<UUID>& offered);

}  // namespace ProxyOfferRules

}  // namespace tarnu
