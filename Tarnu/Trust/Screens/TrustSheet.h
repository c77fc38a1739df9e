#pragma once

#include <string>

#include "Tarnu/Trust/TeamTrust.h"

namespace tarnu {

// Which trust sheet of a team is open. The presenters keep one as view
// state; a value with another `id` replaces the open sheet, one with the same
// `id` keeps it.
struct TrustSheet {
    enum class Kind {
        check,
        resolve,
        history,
        upgrade,
        confirmUpgrade,
        redoUpgrade,
        switchHistory,
        startOver,
        trustService
    };
    Kind kind = Kind::history;
    TeamTrust::CheckMode mode;            // check only
    TeamTrustState::Fork::Option option;  // resolve only

    static TrustSheet check(TeamTrust::CheckMode mode) { return {Kind::check, mode, {}}; }
    static TrustSheet resolve(TeamTrustState::Fork::Option option) { return {Kind::resolve, {}, std::move(option)}; }
    static TrustSheet of(Kind kind) { return {kind, {}, {}}; }

    // Payloads take part only for the kinds that carry them.
    bool operator==(const TrustSheet& other) const;
    std::string id() const;
};

}  // namespace tarnu
