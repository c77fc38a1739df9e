#pragma once

// One team's trust state as the trust screens see it, the plan of an upgrade
// to signed history, and the rules that word that state: the team's status
// line with at most one action, the sentences of the trust sheets and the
// small text forms people compare, type or paste. Plain values and pure
// functions: no I/O, no clock, no shared state.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "TarnuCore/TeamService/HistorySplits.h"
#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCore/Teams/TrustRules.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/TrustCode.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

struct TeamTrustState {
    struct DriveWait {
        UUID driveId;
        std::string name;
        TeamError reason;
        // Both present or both absent: the history code of the drive's signed
        // log and the sequence number it belongs to.
        std::optional<TrustCode> code;
        std::optional<std::int64_t> seq;
        bool operator==(const DriveWait&) const = default;
    };

    struct MissingKey {
        std::int64_t version = 0;
        std::string hash;
        bool operator==(const MissingKey&) const = default;
    };

    struct Migration {
        bool migrated = false;
        bool confirmed = false;
        std::string ownerEmail;  // empty when unknown
        bool checked = false;
        std::optional<TrustCode> code;
        std::optional<std::int64_t> seq;
        std::vector<std::string> differences;
        std::vector<std::string> provisional;
        bool ownerShouldConfirm = false;
        bool redone = false;
        std::optional<MissingKey> missingKey;
        bool operator==(const Migration&) const = default;
    };

    struct Fork {
        struct Head {
            LogHead head;
            TrustCode code;
            bool operator==(const Head&) const = default;
        };
        struct HistoriesDiffer {
            std::optional<std::int64_t> splitAt;
            std::optional<Head> mine;
            std::optional<Head> theirs;
            bool operator==(const HistoriesDiffer&) const = default;
        };
        struct ServiceTrouble {
            bool operator==(const ServiceTrouble&) const = default;
        };
        using Finding = std::variant<HistoriesDiffer, ServiceTrouble>;
        struct Option {
            Head keep;
            LogHead losing;
            bool mine = false;
            std::optional<std::string> ownerEmail;
            std::vector<std::string> eligible;
            std::optional<std::int64_t> needed;
            bool mayI = false;
            bool operator==(const Option&) const = default;
        };
        struct Request {
            std::string id;
            std::string byEmail;
            std::int64_t keepSeq = 0;
            std::string reason;
            std::vector<std::string> approvals;
            std::optional<std::int64_t> needed;
            bool complete = false;
            bool stale = false;
            bool iApproved = false;
            bool operator==(const Request&) const = default;
        };
        struct Offer {
            std::string question;
            std::string reason;
            std::string byEmail;
            std::optional<std::string> confirmedBy;
            std::int64_t forkSeq = 0;
            bool operator==(const Offer&) const = default;
        };
        struct Redo {
            std::int64_t seq = 0;
            std::string summary;
            bool mine = false;
            bool operator==(const Redo&) const = default;
        };

        std::optional<Finding> finding;
        std::vector<Option> options;
        std::vector<Request> requests;
        std::optional<Offer> offer;
        std::optional<Offer> pendingSwitch;
        std::vector<Redo> redo;
        bool rejoin = false;
        std::optional<TrustBanner> banner;
        bool operator==(const Fork&) const = default;
    };

    bool signed_ = true;
    std::optional<TrustCode> teamCode;
    std::optional<TrustCode> historyCode;
    std::int64_t seq = 0;
    bool checked = true;
    bool trustsService = false;
    TrustRules::Freshness freshness = TrustRules::Freshness::fresh;
    std::optional<TeamError> waiting;
    std::vector<DriveWait> drives;
    std::int64_t queued = 0;
    std::optional<Migration> migration;
    Fork fork;

    bool operator==(const TeamTrustState&) const = default;
};

struct UpgradePlan {
    struct Person {
        std::string email;
        TeamWorkspace::Role role = TeamWorkspace::Role::member;
        std::string fingerprint;
        bool operator==(const Person&) const = default;
    };
    std::vector<Person> people;
    std::vector<std::int64_t> versions;
    std::vector<std::string> leftOut;
    bool rotates = false;
    bool writerIsOwner = false;
    // The core's own plan, carried unchanged so the upgrade can insist it is
    // still current; none for demo plans.
    std::optional<MigrationPlan> engine;
    bool operator==(const UpgradePlan&) const = default;
};

namespace TeamTrust {

// Which codes a check compares.
struct CheckMode {
    enum class Kind { team, history, upgrade, drive };
    Kind kind = Kind::team;
    UUID drive;  // with drive only

    static CheckMode team() { return {Kind::team, {}}; }
    static CheckMode history() { return {Kind::history, {}}; }
    static CheckMode upgrade() { return {Kind::upgrade, {}}; }
    static CheckMode of(const UUID& driveId) { return {Kind::drive, driveId}; }
    bool operator==(const CheckMode&) const = default;
};

struct Status {
    enum class Tone { wait, trouble };
    struct Action {
        enum class Kind { check, histories, none };
        Kind kind = Kind::none;
        CheckMode mode;  // with check only

        static Action check(CheckMode mode) { return {Kind::check, mode}; }
        static Action histories() { return {Kind::histories, {}}; }
        static Action none() { return {}; }
        bool operator==(const Action&) const = default;
    };

    std::string title;
    std::optional<std::string> detail;
    Tone tone = Tone::wait;
    Action action;
    bool operator==(const Status&) const = default;
};

// The shareable form of a proposal to throw an upgrade away.
struct AbandonToken {
    std::string team;
    std::string genesis;  // standard base64 of the 32 genesis bytes
    std::string reason;
    std::int64_t at = 0;
    std::string by;
    bool operator==(const AbandonToken&) const = default;
};

// The longest pasted text the parsers and the token reader look at; anything
// longer is refused before it is split or decoded.
inline constexpr std::size_t maxPastedBytes = 64 * 1024;

std::optional<Status> status(const TeamTrustState& state, const std::string& team, RecordsState records);
std::optional<std::string> waitingText(std::int64_t files);
std::string waitingLabel(const std::string& name, std::int64_t files);
std::optional<std::string> freshnessText(TrustRules::Freshness freshness, const std::string& team);

struct Notice {
    std::string title;
    std::string detail;
    bool operator==(const Notice&) const = default;
};
std::optional<Notice> olderApps(const std::vector<TeamMember>& members, const std::string& team, bool canManage,
                                bool signed_);

std::string whoChooses(const std::optional<std::string>& owner, const std::optional<std::int64_t>& needed,
                       const std::vector<std::string>& eligible);

struct Checkers {
    std::optional<std::string> owner;
    std::vector<std::string> people;
    bool operator==(const Checkers&) const = default;
};
Checkers checkers(const std::vector<TeamMember>& members, const std::optional<std::string>& me, CheckMode mode);
std::string checkAdvice(const std::optional<std::string>& owner, const std::vector<std::string>& people,
                        CheckMode mode);

std::vector<std::string> codeLines(const TrustCode& code);
std::string grouped(std::string_view text);
std::string spacedCode(std::string_view typed);
bool isFingerprint(std::string_view typed);
bool isApprovalCode(std::string_view typed);
std::string codeStepText(const EmailCodeStep& step, const std::string& name);
std::vector<std::string> pastedItems(std::string_view text);
std::optional<std::vector<LogApproval>> approvals(std::string_view text);
std::optional<std::map<std::int64_t, Bytes>> keyHashes(std::string_view text);

// Texts compared by their Unicode code points after canonical composition
// (NFC), never by locale.
bool codePointLess(const std::string& a, const std::string& b);
void sortByCodePoints(std::vector<std::string>& texts);

}  // namespace TeamTrust

}  // namespace tarnu

template <>
struct std::hash<tarnu::TeamTrust::CheckMode> {
    std::size_t operator()(const tarnu::TeamTrust::CheckMode& mode) const noexcept {
        std::size_t h = static_cast<std::size_t>(mode.kind);
        if (mode.kind == tarnu::TeamTrust::CheckMode::Kind::drive)
            for (auto b : mode.drive.bytes) h = h * 131 + b;
        return h;
    }
};
