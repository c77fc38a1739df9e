#pragma once

// What a team's history check found: entries withheld from a history, or two
// histories that part, and who showed it. The team context keeps the worst
// finding with the view, the writing verdicts read its kind, and the split
// status shows it. Beside it, one entry of a left history listed for redoing,
// which the fork store keeps between runs.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCore/Teams/Anchor.h"
#include "TarnuCore/Teams/LogHead.h"

namespace tarnu {

struct ForkFinding {
    enum class Kind { withholding, fork };
    enum class Source { service, attestation, otherMac };

    Kind kind = Kind::withholding;
    Source source = Source::service;
    std::optional<std::int64_t> seq;  // the first seq concerned
    bool exact = false;               // false: the split lies at or before seq
    std::optional<AnchorHead> mine;   // this computer's verified head
    std::optional<AnchorHead> theirs;
    std::optional<std::string> who;  // the member whose reported head shows it

    static ForkFinding make(Kind kind, Source source, std::optional<std::int64_t> seq, bool exact,
                            const std::optional<LogHead>& mine, const std::optional<LogHead>& theirs,
                            std::optional<std::string> who);

    bool operator==(const ForkFinding&) const = default;
};

// "withholding", "fork"; "service", "attestation", "otherMac". Any other text
// gives nothing.
std::string_view rawValue(ForkFinding::Kind kind);
std::string_view rawValue(ForkFinding::Source source);
std::optional<ForkFinding::Kind> forkFindingKindFromRawValue(std::string_view text);
std::optional<ForkFinding::Source> forkFindingSourceFromRawValue(std::string_view text);

// "kind", "source", "exact" always; "seq", "mine", "theirs", "who" only when
// present. Reading throws nlohmann::json's errors for a missing required key,
// a wrong type or an unknown raw value.
void to_json(nlohmann::json& json, const ForkFinding& finding);
void from_json(const nlohmann::json& json, ForkFinding& finding);

// One entry of a history this computer left, listed so that its author can
// make the change again on the kept history.
struct RedoItem {
    std::int64_t seq = 0;
    std::string by;  // the entry's author
    std::string op;  // the operation's kind name
    std::string summary;
    bool mine = false;  // written by the user the list was made for

    bool operator==(const RedoItem&) const = default;
};

// All five keys, all required.
void to_json(nlohmann::json& json, const RedoItem& item);
void from_json(const nlohmann::json& json, RedoItem& item);

}  // namespace tarnu
