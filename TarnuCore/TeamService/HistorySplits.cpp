/*
 * Turns banner kinds into text and back through one shared table, so both directions agree, and
 * takes a request's id from its draft alone.
 */
#include "TarnuCore/TeamService/HistorySplits.h"

#include <array>
#include <utility>

#include "TarnuCore/Teams/ForkRules.h"
#include "TarnuCrypto/LogObject.h"

namespace tarnu {

namespace {

// A new kind needs a row here and a matching count; a spare, unfilled row would make empty text
// parse as serviceTrouble.
constexpr std::array<std::pair<TrustBanner::Kind, std::string_view>, 4> bannerKinds{{
    {TrustBanner::Kind::serviceTrouble, "serviceTrouble"},
    {TrustBanner::Kind::historiesDiffer, "historiesDiffer"},
    {TrustBanner::Kind::switchOffered, "switchOffered"},
    {TrustBanner::Kind::rejoin, "rejoin"},
}};

}  // namespace

std::string_view rawValue(TrustBanner::Kind kind) {
    for (const auto& [k, text] : bannerKinds)
        if (k == kind) return text;
    // Reached only by a kind with no row above.
    return {};
}

std::optional<TrustBanner::Kind> trustBannerKindFromRawValue(std::string_view text) {
    for (const auto& [k, raw] : bannerKinds)
        if (raw == text) return k;
    return std::nullopt;
}

std::string ResolveRequest::id() const { return draft.id(); }

}  // namespace tarnu
