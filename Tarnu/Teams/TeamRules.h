#pragma once

// The rules the team model, the drive lists, the team notices and the team
// screens share: invite links in one canonical form, the local identifier of
// a team drive, the volume name a team drive mounts under, free file names,
// the invite row's address check, the order of members and invites, and the
// wording of teams. Pure functions of their arguments (no settings, no I/O,
// no Qt), callable from any thread; the current time is always an argument.

#include <array>
#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu::TeamRules {

// The service's hosts that invite links may name. A deployment sets its own;
// the defaults are the service's. The web host is the one the service's own
// invite links name, and the one canonical links are written on.
struct ServiceHosts {
    std::string webHost = "tarnu.app";
    std::string apiHost = "api.tarnu.app";
    // Scheme, host and port (when named) of the links the service hands out.
    std::string webOrigin = "https://tarnu.app";
};

// An invite link kept between its paste (or opening) and the end of its
// join. Stored as JSON ({"id", "url", "emailed"}, all required) inside the
// joins that wait for an admin, so the keys are a stored format. The url
// holds the invite secret in its fragment: never log it.
struct InviteLink {
    std::string id;
    std::string url;       // the canonical https link
    bool emailed = false;  // no invite key: the joiner waits for an admin
    bool operator==(const InviteLink&) const = default;
};
void to_json(nlohmann::json& json, const InviteLink& link);
// Throws nlohmann::json's error for a missing key or a value of another type.
void from_json(const nlohmann::json& json, InviteLink& link);

// The result of checking an address typed into the invite row.
struct EmailCheck {
    enum class Kind { empty, notEmail, taken, ready };
    Kind kind = Kind::empty;
    // taken: the sentence to show; ready: the trimmed address.
    std::string text;
    bool operator==(const EmailCheck&) const = default;
};

// A line in two styles: `bold` strongly emphasised, then `plain`.
struct StyledLine {
    std::string bold;
    std::string plain;
    bool operator==(const StyledLine&) const = default;
};

struct Notice {
    std::string title;
    std::string body;
    bool operator==(const Notice&) const = default;
};

// The roles the role pickers offer, in order: viewer, member, admin.
inline constexpr std::array<TeamWorkspace::Role, 3> roles = TeamWorkspace::assignable;

// The local identifier of a team drive: the same on every computer of every
// member, so local folders, drive records and mounts agree. Never changes.
UUID driveScopeID(std::string_view team, const UUID& drive);

// The hosts of the service the client speaks to at `baseURL`: the defaults
// for Tarnu's own, else that address's host for both, since a service run
// elsewhere serves its invite pages itself.
ServiceHosts serviceHostsOf(std::string_view baseURL);

// A pasted text: white space, line breaks, "<", ">", '"' and "'" around it
// are trimmed first.
std::optional<InviteLink> inviteLinkIn(std::string_view text, const ServiceHosts& hosts = {});
// Accepts the app's scheme (tarnu://join/<id>) or https on one of the
// service's hosts (plain http too where that host is this computer's
// loopback, the only place the client speaks plain http to a service);
// nothing for anything else (plain http elsewhere, another host, a bad
// identifier or a fragment that is not an invite key).
std::optional<InviteLink> inviteLinkFrom(std::string_view url, const ServiceHosts& hosts = {});

// "/" and ":" become "-", NUL goes, white space is trimmed and leading full
// stops removed. May be empty.
std::string cleanName(std::string_view name);
// "<drive> (<team>)", cut so that it holds at most 64 user-perceived
// characters. Empty when the drive's name cleans to nothing.
std::string volumeName(std::string_view drive, std::string_view team);
inline constexpr std::size_t volumeNameLimit = 64;

// A name not in `taken` (compared without regard to case): the name itself,
// or "<base> <k>[.<extension>]" for the first free k from 2.
std::string freeName(std::string_view name, bool isFolder, const std::set<std::string>& taken);

bool isEmail(std::string_view text);
EmailCheck checkEmail(std::string_view typed, std::string_view team, const std::vector<TeamMember>& members,
                      const std::vector<TeamInvite>& invites);

// A strict order for a team's member list: me first, then by rank, then by
// e-mail in a localised, case-insensitive order.
bool memberSortsBefore(const TeamMember& a, const TeamMember& b, const std::optional<std::string>& me);
// waiting 0, sent 1, expired 2.
int inviteStateOrder(TeamInvite::State state);
// Ownership goes to an admin only, offered by the owner to someone else.
bool canMakeOwner(const TeamMember& member, TeamWorkspace::Role myRole, bool isMe);
// The approvals whose "<inviteId>|<id>" is not in `notified`, order kept.
std::vector<TeamApproval> unnotified(const std::vector<TeamApproval>& approvals, const std::set<std::string>& notified);
// The key `unnotified` looks up.
std::string notifiedKey(const TeamApproval& approval);

std::string roleName(TeamWorkspace::Role role);
std::string capitalizedRoleName(TeamWorkspace::Role role);
std::string withArticle(TeamWorkspace::Role role);
std::string summary(TeamWorkspace::Role role, std::int64_t drives, std::int64_t people);
// How long an invite the service makes stays valid.
inline constexpr std::chrono::seconds inviteLifetime{7 * 86'400};
// The days `left` spans, a day begun counting whole; 0 when none is left.
std::int64_t daysLeft(std::chrono::seconds left);
// "Expired" once the expiry is not after now, else "Expires in N day(s)"
// with the days left as `daysLeft` counts them.
std::string expiryText(Date expiry, Date now);
// The invite row's note, "Valid for 7 days", counted by the same rule.
std::string inviteValidityText();
std::string inviteDetail(const TeamInvite& invite, Date now);
StyledLine approvalLine(const TeamApproval& approval, std::string_view team);
Notice approvalNotice(const TeamApproval& approval, std::string_view team);
std::string wrongEmailText(const std::optional<std::string>& email);
// A join that waited for an admin and ended without the person: the
// invitation was declined or withdrawn, or it expired.
std::string joinDeclinedText(std::string_view team);
std::string joinExpiredText(std::string_view team);

}  // namespace tarnu::TeamRules
