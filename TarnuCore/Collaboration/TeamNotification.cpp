/*
 * Turns notification kinds and digest settings into their raw texts and back, and words a
 * notification as a sentence. Both directions search the same table, so a text written for a value
 * reads back as that value, and the JSON functions for digests use those lookups too. A new
 * enumerator needs a row in its table, and a new kind also needs its case in sentence.
 */
#include "TarnuCore/Collaboration/TeamNotification.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace tarnu {

namespace {

constexpr std::array<std::pair<TeamNotification::Kind, std::string_view>, 6> kindNames{{
    {TeamNotification::Kind::mention, "mention"},
    {TeamNotification::Kind::reply, "reply"},
    {TeamNotification::Kind::comment, "comment"},
    {TeamNotification::Kind::team, "team"},
    {TeamNotification::Kind::inviteAccepted, "invite_accepted"},
    {TeamNotification::Kind::added, "added"},
}};

constexpr std::array<std::pair<EmailDigest, std::string_view>, 3> digestNames{{
    {EmailDigest::off, "off"},
    {EmailDigest::mentions, "mentions"},
    {EmailDigest::all, "all"},
}};

// A value without a row gives an empty view. The names are string literals, so the view stays
// valid after the call.
template <class Names, class Value>
std::string_view nameOf(const Names& names, Value value) {
    for (const auto& [candidate, name] : names) {
        if (candidate == value) return name;
    }
    return {};
}

// Value comes first because it appears only in the return type and cannot be deduced; callers name
// it and Names follows from the table.
template <class Value, class Names>
std::optional<Value> valueNamed(const Names& names, std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(TeamNotification::Kind kind) { return nameOf(kindNames, kind); }

std::optional<TeamNotification::Kind> notificationKindFromRawValue(std::string_view text) {
    return valueNamed<TeamNotification::Kind>(kindNames, text);
}

std::string_view rawValue(EmailDigest digest) { return nameOf(digestNames, digest); }

std::optional<EmailDigest> emailDigestFromRawValue(std::string_view text) {
    return valueNamed<EmailDigest>(digestNames, text);
}

void to_json(nlohmann::json& json, EmailDigest digest) { json = std::string(rawValue(digest)); }

void from_json(const nlohmann::json& json, EmailDigest& digest) {
    // get_ref throws the library's type_error when the JSON is not a string. An unknown text
    // throws other_error below, so in both cases digest keeps its old value.
    auto value = emailDigestFromRawValue(json.get_ref<const std::string&>());
    if (!value) throw nlohmann::json::other_error::create(599, "unknown e-mail digest", &json);
    digest = *value;
}

std::string TeamNotification::sentence(const std::string& actor, const std::string& team) const {
    switch (kind) {
        case Kind::mention:
            return actor + " mentioned you in " + team;
        case Kind::reply:
            return actor + " replied to you in " + team;
        case Kind::comment:
            return actor + " commented on your file in " + team;
        case Kind::team:
            return actor + " mentioned @team in " + team;
        case Kind::inviteAccepted:
            return actor + " accepted your invite to " + team;
        // This kind names no actor: for a team called "Design" the sentence is "You're in Design".
        // The closing return also answers for a value outside the enumerators.
        case Kind::added:
            break;
    }
    return "You're in " + team;
}

}  // namespace tarnu
