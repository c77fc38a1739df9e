#include "TarnuCore/Teams/TeamTypes.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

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

template <class Value, std::size_t N>
std::string_view nameOf(const Names<Value, N>& names, Value value) {
    for (const auto& [candidate, name] : names) {
        if (candidate == value) return name;
    }
    return {};
}

template <class Value, std::size_t N>
std::optional<Value> valueNamed(const Names<Value, N>& names, std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

template <class Value, std::size_t N>
Value decodeNamed(const Names<Value, N>& names, const nlohmann::json& json, const char* what) {
    auto value = valueNamed(names, json.get_ref<const std::string&>());
    if (!value) throw nlohmann::json::other_error::create(599, std::string("unknown ") + what, &json);
    return *value;
}

}  // namespace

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
