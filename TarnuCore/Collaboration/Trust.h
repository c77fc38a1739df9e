#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace tarnu {

// How far a collaboration record could be checked: its sealed object opened
// and carries its author's valid signature (verified), opened but its author
// is not confirmed (unconfirmed), is missing or does not open (unreadable),
// or rests on the service's word alone (service).
enum class Trust { verified, unconfirmed, unreadable, service };

inline constexpr std::array<std::pair<Trust, std::string_view>, 4> trustTexts{{
    {Trust::verified, "verified"},
    {Trust::unconfirmed, "unconfirmed"},
    {Trust::unreadable, "unreadable"},
    {Trust::service, "service"},
}};

inline std::string_view rawValue(Trust trust) {
    for (const auto& [each, text] : trustTexts)
        if (each == trust) return text;
    return {};
}

// Exactly one of the four texts, or nothing.
inline std::optional<Trust> trustFromRawValue(std::string_view text) {
    for (const auto& [each, raw] : trustTexts)
        if (raw == text) return each;
    return std::nullopt;
}

// The line shown beside a record that could not be fully checked.
inline std::optional<std::string_view> note(Trust trust) {
    switch (trust) {
        case Trust::unconfirmed:
            return "Couldn't confirm who wrote this";
        case Trust::unreadable:
            return "Couldn't open this";
        case Trust::verified:
        case Trust::service:
            break;
    }
    return std::nullopt;
}

}  // namespace tarnu
