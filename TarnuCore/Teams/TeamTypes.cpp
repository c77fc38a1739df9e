/*
 * Turns the team enums into their texts and back, for plain callers and for JSON, and compares a
 * fingerprint typed by a person with that of a waiting joiner's keys. Each enum has one constant
 * table that both directions search, so a text written from it reads back as the same value. The
 * JSON readers share that search but throw on an unknown text where the plain lookups return
 * nothing. Nothing here keeps state between calls.
 */
#include "TarnuCore/Teams/TeamTypes.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu {

namespace {

template <class Value, std::size_t N>
using Names = std::array<std::pair<Value, std::string_view>, N>;

constexpr Names<TeamWorkspace::Role, 4> roleNames{{{TeamWorkspace::Role::owner, "owner"},
                                                   {TeamWorkspace::Role::admin, "admin"},
                                                   {TeamWorkspace::Role::member, "member"},
                                                   {TeamWorkspace::Role::viewer, "viewer"}}};
constexpr Names<InviteKind, 2> kindNames{{{InviteKind::email, "email"}, {InviteKind::link, "link"}}};
constexpr Names<TeamInvite::State, 3> stateNames{{{TeamInvite::State::sent, "sent"},
                                                  {TeamInvite::State::waiting, "waiting"},
                                                  {TeamInvite::State::expired, "expired"}}};

// A value outside its table gives an empty view, so an enumerator added without a row would be
// written as empty text.
template <class Value, std::size_t N>
std::string_view nameOf(const Names<Value, N>& names, Value value) {
    for (const auto& [candidate, name] : names) {
        if (candidate == value) return name;
    }
    return {};
}

// The match is exact: "admin" gives the role, while "Admin" or "admin" with a trailing space gives
// nothing.
template <class Value, std::size_t N>
std::optional<Value> valueNamed(const Names<Value, N>& names, std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

template <class Value, std::size_t N>
Value decodeNamed(const Names<Value, N>& names, const nlohmann::json& json, const char* what) {
    // get_ref throws a type error when the JSON value is not a string, so a number or null fails
    // before the search. Both failures derive from the library's own exception type, and a caller
    // can catch them together.
    auto value = valueNamed(names, json.get_ref<const std::string&>());
    if (!value) throw nlohmann::json::other_error::create(599, std::string("unknown ") + what, &json);
    return *value;
}

}  // namespace

int rank(TeamWorkspace::Role role) {
    switch (role) {
        case TeamWorkspace::Role::owner:
            return 3;
        case TeamWorkspace::Role::admin:
            return 2;
        case TeamWorkspace::Role::member:
            return 1;
        case TeamWorkspace::Role::viewer:
            return 0;
    }
    // Reached by a number cast to the enum that names no role. Leaving out a default case lets the
    // compiler warn when a new role has no case.
    return 0;
}

bool canManage(TeamWorkspace::Role role) {
    return role == TeamWorkspace::Role::owner || role == TeamWorkspace::Role::admin;
}

bool isReadOnly(TeamWorkspace::Role role) { return role == TeamWorkspace::Role::viewer; }

// The qualified name is needed: inside the class, plain isReadOnly finds this member, which takes
// no argument and hides the free function.
bool TeamWorkspace::isReadOnly() const { return tarnu::isReadOnly(role); }

std::string TeamApproval::keyFingerprint() const {
    std::optional<ByteView> signing;
    if (signingKey) signing = ByteView(*signingKey);
    return IdentityKey::fingerprint(publicKey, signing);
}

std::optional<bool> TeamApproval::fingerprintMatches(std::string_view typed) const {
    auto upper = [](char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    // Only ASCII digits and A to F count: a full-width digit is not its
    // ASCII twin.
    auto isHex = [](char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    std::string kept;
    std::int32_t at = 0, length = std::int32_t(typed.size());
    while (at < length) {
        UChar32 c;
        U8_NEXT(typed.data(), at, length, c);
        // U8_NEXT moves `at` past a whole code point and gives a negative value for ill-formed
        // UTF-8, so broken text gets no answer rather than a mismatch.
        if (c < 0) return std::nullopt;
        // White space is Unicode's, so a pasted no-break space is skipped. The hyphen is the ASCII
        // one: an en dash fails the digit test below.
        if (u_isUWhiteSpace(c) || c == '-') continue;
        char32_t letter = upper(char32_t(c));
        if (!isHex(letter)) return std::nullopt;
        kept.push_back(char(letter));
        // Stopping at the 17th digit keeps `kept` small however long the typed text is.
        if (kept.size() > std::size_t(typedKeyLength)) return std::nullopt;
    }
    if (kept.size() != std::size_t(typedKeyLength)) return std::nullopt;
    std::string expected;
    // The fingerprint passes through the same filter, so its grouping spaces drop out and both
    // sides hold bare upper-case digits.
    for (char c : keyFingerprint()) {
        if (isHex(upper(char32_t(c)))) expected.push_back(char(upper(char32_t(c))));
    }
    // No early exit: the time taken says nothing about where the typed key
    // first differs.
    unsigned char difference = 0;
    const std::size_t shorter = std::min(kept.size(), expected.size());
    // Differences accumulate: 'A' (0x41) against 'B' (0x42) sets 0x03, and later equal digits
    // cannot clear it.
    for (std::size_t i = 0; i < shorter; ++i) difference |= static_cast<unsigned char>(kept[i] ^ expected[i]);
    return difference == 0 && kept.size() == expected.size();
}

std::optional<TeamWorkspace> TeamJoin::workspace() const {
    if (const auto* joined = std::get_if<Joined>(&outcome)) return joined->team;
    return std::nullopt;
}

std::string_view rawValue(TeamWorkspace::Role role) { return nameOf(roleNames, role); }
std::optional<TeamWorkspace::Role> teamRoleFromRawValue(std::string_view text) { return valueNamed(roleNames, text); }
std::string_view rawValue(InviteKind kind) { return nameOf(kindNames, kind); }
std::optional<InviteKind> inviteKindFromRawValue(std::string_view text) { return valueNamed(kindNames, text); }
std::string_view rawValue(TeamInvite::State state) { return nameOf(stateNames, state); }
std::optional<TeamInvite::State> inviteStateFromRawValue(std::string_view text) { return valueNamed(stateNames, text); }

void to_json(nlohmann::json& json, TeamWorkspace::Role role) { json = std::string(rawValue(role)); }
void from_json(const nlohmann::json& json, TeamWorkspace::Role& role) { role = decodeNamed(roleNames, json, "role"); }
void to_json(nlohmann::json& json, InviteKind kind) { json = std::string(rawValue(kind)); }
void from_json(const nlohmann::json& json, InviteKind& kind) { kind = decodeNamed(kindNames, json, "invite kind"); }
void to_json(nlohmann::json& json, TeamInvite::State state) { json = std::string(rawValue(state)); }
void from_json(const nlohmann::json& json, TeamInvite::State& state) {
    state = decodeNamed(stateNames, json, "invite state");
}

}  // namespace tarnu
