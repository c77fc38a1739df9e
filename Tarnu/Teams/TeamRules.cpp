/*
 * Turns team data into the links, names, checks, ordering and sentences shown to people. Text
 * cleaning rests on a few local helpers that walk UTF-8 by code point or grapheme, and names and
 * addresses are compared through one folded form. A pasted link is trimmed, matched against the
 * service's hosts, parsed, and rebuilt in one spelling. Expiry wording passes through one day
 * count, so separate texts agree on the number. The one state kept between calls is the collator
 * that orders members, built on first use and guarded by a mutex.
 */
#include "Tarnu/Teams/TeamRules.h"

#include <fmt/format.h>
#include <unicode/coll.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Net/URL.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamInviteLink.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu::TeamRules {

namespace {

std::string asciiLowercased(std::string text) {
    // Only A to Z change, whatever the C locale is, and bytes of multi-byte UTF-8 characters pass
    // through untouched. Taking each char as unsigned keeps bytes above 127 from turning negative.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return text;
}

// Trims the code points `drop` accepts from both ends; ill-formed bytes stop
// the trimming rather than being dropped.
template <typename Drop>
std::string_view trimmed(std::string_view text, Drop drop) {
    // The ICU macros take signed 32-bit offsets, so the positions are kept in that type and
    // widened again only for the final substr.
    std::int32_t start = 0, end = std::int32_t(text.size());
    while (start < end) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(text.data(), next, end, c);
        if (c < 0 || !drop(c)) break;
        start = next;
    }
    // The forward pass has already fixed start, which bounds the backward pass, so text made up
    // wholly of dropped characters ends as an empty view. Stepping on a copy of end leaves the
    // last character in place when it is one to keep.
    while (end > start) {
        std::int32_t before = end;
        UChar32 c;
        U8_PREV(text.data(), start, before, c);
        if (c < 0 || !drop(c)) break;
        end = before;
    }
    return text.substr(std::size_t(start), std::size_t(end - start));
}

bool isSpaceOrBreak(UChar32 c) { return u_isUWhiteSpace(c); }
// White space without the line breaks (the cut team name keeps those).
bool isSpaceNotBreak(UChar32 c) {
    return u_isUWhiteSpace(c) && c != '\n' && c != '\r' && c != 0x0B && c != 0x0C && c != 0x85 && c != 0x2028 &&
           c != 0x2029;
}

bool containsSpace(std::string_view text) {
    std::int32_t at = 0, end = std::int32_t(text.size());
    while (at < end) {
        UChar32 c;
        U8_NEXT(text.data(), at, end, c);
        // U8_NEXT gives a negative value for an ill-formed sequence, which is stepped over here
        // and not counted as a space.
        if (c >= 0 && u_isUWhiteSpace(c)) return true;
    }
    return false;
}

// The first `count` user-perceived characters.
std::string_view prefixCharacters(std::string_view text, std::size_t count) {
    // Entry `count` is used as the byte offset where the first `count` characters end. With
    // offsets 0, 1, 2, 3, 4 and a count of 3, the first 3 bytes are returned; with a count of 4 or
    // more, the whole text is.
    const auto bounds = graphemeBoundaries(text);
    if (count + 1 >= bounds.size()) return text;
    return text.substr(0, bounds[count]);
}

// The lower-case form names in one folder are compared by.
std::string folded(std::string_view name) { return nameMatchKey(name); }

std::string daysText(std::int64_t days) { return fmt::format("{} day{}", days, days == 1 ? "" : "s"); }

std::string expiryTextFor(Date expiry, Date now) {
    // The cast drops fractions, so half a second left counts as 0 and already reads as expired.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count();
    if (left <= 0) return "Expired";
    return "Expires in " + daysText(daysLeft(std::chrono::seconds(left)));
}

}  // namespace

void to_json(nlohmann::json& json, const InviteLink& link) {
    json = nlohmann::json{{"id", link.id}, {"url", link.url}, {"emailed", link.emailed}};
}

void from_json(const nlohmann::json& json, InviteLink& link) {
    // at() and get<>() throw the library's own errors for a missing key or a
    // value of another type: a damaged stored join reads as nothing.
    link.id = json.at("id").get<std::string>();
    // Fields are filled one after another, so an error thrown here leaves `id` already replaced. A
    // caller that catches it has to discard the whole link.
    link.url = json.at("url").get<std::string>();
    link.emailed = json.at("emailed").get<bool>();
}

UUID driveScopeID(std::string_view team, const UUID& drive) {
    // The label, team, bar and lower-cased drive id are the exact input of the derivation.
    // Changing any byte of it gives existing drives other identifiers.
    std::string text(labels::teamDriveScope);
    text += team;
    text += '|';
    text += drive.lowercased();
    return UUID::derived(text);
}

std::optional<InviteLink> inviteLinkIn(std::string_view text, const ServiceHosts& hosts) {
    const auto url =
        trimmed(text, [](UChar32 c) { return u_isUWhiteSpace(c) || c == '<' || c == '>' || c == '"' || c == '\''; });
    return inviteLinkFrom(url, hosts);
}

ServiceHosts serviceHostsOf(std::string_view baseURL) {
    ServiceHosts hosts;
    auto parts = parseURL(baseURL);
    // An address that can't be parsed falls back to the defaults, just as the service's own API
    // host does.
    if (!parts || asciiLowercased(parts->host) == asciiLowercased(hosts.apiHost)) return hosts;
    std::string origin = parts->scheme + "://" + parts->host;
    if (parts->port) origin += ":" + std::to_string(*parts->port);
    return {parts->host, parts->host, origin};
}

std::optional<InviteLink> inviteLinkFrom(std::string_view url, const ServiceHosts& hosts) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string scheme = asciiLowercased(std::string(url.substr(0, colon)));
    if (scheme == "https" || scheme == "http") {
        auto parts = parseURL(url);
        if (!parts) return std::nullopt;
        if (scheme == "http" && !isLoopbackHost(parts->host)) return std::nullopt;
        const std::string host = asciiLowercased(parts->host);
        const std::string web = asciiLowercased(hosts.webHost);
        if (host != web && host != "www." + web && host != asciiLowercased(hosts.apiHost)) return std::nullopt;
    } else if (scheme != "tarnu") {
        return std::nullopt;
    }
    TeamInviteLink parsed;
    try {
        // Only a TeamError means "not an invite link"; any other exception passes on to the
        // caller.
        parsed = TeamInviteLink::parse(url);
    } catch (const TeamError&) {
        return std::nullopt;
    }
    // The link is rebuilt from the parsed parts, not copied from the input, so two spellings with
    // the same id and key give equal values. Without a key the link is marked as emailed and gets
    // no fragment.
    InviteLink link{parsed.id, "https://" + hosts.webHost + "/i/" + parsed.id, !parsed.key.has_value()};
    if (parsed.key) link.url += "#" + parsed.key->fragment();
    return link;
}

std::string cleanName(std::string_view name) {
    std::string text;
    text.reserve(name.size());
    // Going byte by byte is sound in UTF-8, because "/", ":" and NUL never occur inside a
    // multi-byte character.
    for (char c : name) {
        if (c == '/' || c == ':')
            text += '-';
        else if (c != '\0')
            text += c;
    }
    std::string out(trimmed(text, isSpaceOrBreak));
    // Trimming comes first so that dots behind leading spaces are found: " ..a:b" becomes "..a-b"
    // and then "a-b". A name of dots alone becomes empty.
    const auto dots = out.find_first_not_of('.');
    out.erase(0, dots == std::string::npos ? out.size() : dots);
    return out;
}

std::string volumeName(std::string_view drive, std::string_view team) {
    const std::string d = cleanName(drive);
    const std::string t = cleanName(team);
    // A drive whose name cleans to nothing has no volume name: the caller
    // refuses to mount it rather than mounting at the parent folder.
    if (d.empty()) return {};
    std::string whole = d + " (" + t + ")";
    if (characterCount(whole) <= volumeNameLimit) return whole;
    const std::size_t n = characterCount(d);
    // The space, two brackets and ellipsis take 4 of the 64 characters, so a drive name of 60 or
    // more leaves no room for any of the team's name and stands alone, cut at the limit.
    if (n >= 60) return std::string(prefixCharacters(d, volumeNameLimit));
    // A drive name of 10 characters leaves 50 for the team: 10 + 2 + 50 + 1 + 1 = 64. White space
    // at the cut is trimmed so that none stands before the ellipsis.
    const auto cut = trimmed(prefixCharacters(t, 60 - n), isSpaceNotBreak);
    return d + " (" + std::string(cut) + "\u2026)";
}

std::string freeName(std::string_view name, bool isFolder, const std::set<std::string>& taken) {
    std::set<std::string> lowered;
    // The taken names are folded once up front, so each candidate below costs a single lookup.
    for (const auto& t : taken) lowered.insert(folded(t));
    if (!lowered.contains(folded(name))) return std::string(name);

    std::string_view base = name, extension;
    if (!isFolder) {
        const auto dot = name.rfind('.');
        // A dot at the very start or end doesn't mark an extension: ".env" becomes ".env 2", while
        // "report.pdf" becomes "report 2.pdf". Only the last dot splits, so "a.tar.gz" becomes
        // "a.tar 2.gz".
        if (dot != std::string_view::npos && dot != 0 && dot + 1 < name.size()) {
            base = name.substr(0, dot);
            extension = name.substr(dot + 1);
        }
    }
    for (std::size_t k = 2;; ++k) {
        std::string candidate = fmt::format("{} {}", base, k);
        if (!extension.empty()) candidate += "." + std::string(extension);
        if (!lowered.contains(folded(candidate))) return candidate;
    }
}

bool isEmail(std::string_view text) {
    if (containsSpace(text)) return false;
    const auto at = text.find('@');
    if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
    const auto local = text.substr(0, at), domain = text.substr(at + 1);
    return !local.empty() && domain.find('.') != std::string_view::npos && domain.front() != '.' &&
           domain.back() != '.';
}

EmailCheck checkEmail(std::string_view typed, std::string_view team, const std::vector<TeamMember>& members,
                      const std::vector<TeamInvite>& invites) {
    const std::string t(trimmed(typed, isSpaceOrBreak));
    if (t.empty()) return {EmailCheck::Kind::empty, {}};
    if (!isEmail(t)) return {EmailCheck::Kind::notEmail, {}};
    // The folded key serves comparison only; the messages and the ready result keep the address as
    // typed, less the white space around it.
    const std::string key = folded(t);
    for (const auto& member : members)
        if (folded(member.email) == key) return {EmailCheck::Kind::taken, fmt::format("{} is already in {}.", t, team)};
    for (const auto& invite : invites) {
        // An expired invite doesn't block its address, so that person can be invited again.
        if (invite.state == TeamInvite::State::expired || folded(invite.email) != key) continue;
        if (invite.state == TeamInvite::State::waiting)
            return {EmailCheck::Kind::taken, t + " accepted an invite and is waiting for you to add them."};
        return {EmailCheck::Kind::taken, t + " already has an invite. Resend it from Invites below."};
    }
    return {EmailCheck::Kind::ready, t};
}

bool memberSortsBefore(const TeamMember& a, const TeamMember& b, const std::optional<std::string>& me) {
    // This decides only when exactly one of the two is the person; otherwise the order falls
    // through to rank, which also keeps an element from sorting before itself.
    if (me && (a.id == *me) != (b.id == *me)) return a.id == *me;
    if (a.role != b.role) return rank(a.role) > rank(b.role);
    // The person's own language orders the names, as a list they read would.
    static std::mutex lock;
    // C++ runs this initialiser once even when threads race to it. The locale is therefore fixed
    // at the first call, and a later change of the default has no effect here.
    static std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The POSIX locale's collation is code point order, upper case first;
        // a person without a language setting still gets a case-blind order.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) made.reset();
        // Secondary strength ignores case but still tells accented letters apart.
        if (made) made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    // Without a collator the folded addresses are compared, so the list still has a consistent,
    // case-blind order.
    if (!collator) return folded(a.email) < folded(b.email);
    UErrorCode status = U_ZERO_ERROR;
    std::lock_guard guard(lock);
    return collator->compareUTF8(a.email, b.email, status) == UCOL_LESS;
}

int inviteStateOrder(TeamInvite::State state) {
    switch (state) {
        case TeamInvite::State::waiting:
            return 0;
        case TeamInvite::State::sent:
            return 1;
        case TeamInvite::State::expired:
            return 2;
    }
    // A value outside the enumerators sorts with the expired invites.
    return 2;
}

bool canMakeOwner(const TeamMember& member, TeamWorkspace::Role myRole, bool isMe) {
    return myRole == TeamWorkspace::Role::owner && member.role == TeamWorkspace::Role::admin && !isMe;
}

std::string notifiedKey(const TeamApproval& approval) { return approval.inviteId + "|" + approval.id; }

std::vector<TeamApproval> unnotified(const std::vector<TeamApproval>& approvals,
                                     const std::set<std::string>& notified) {
    std::vector<TeamApproval> left;
    for (const auto& approval : approvals)
        if (!notified.contains(notifiedKey(approval))) left.push_back(approval);
    return left;
}

std::string roleName(TeamWorkspace::Role role) { return std::string(rawValue(role)); }

std::string capitalizedRoleName(TeamWorkspace::Role role) {
    std::string name = roleName(role);
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = char(name[0] - 'a' + 'A');
    return name;
}

std::string withArticle(TeamWorkspace::Role role) {
    const std::string name = roleName(role);
    // The choice goes by the first letter, not by sound, which matters if a role name is added.
    const bool vowel = !name.empty() && std::string_view("aeiou").find(name[0]) != std::string_view::npos;
    return (vowel ? "an " : "a ") + name;
}

std::string summary(TeamWorkspace::Role role, std::int64_t drives, std::int64_t people) {
    // Only a count of exactly 1 takes the singular: 1 and 2 give "1 drive" and "2 people", and 0
    // gives "0 drives".
    return fmt::format("{} \u00b7 {} drive{} \u00b7 {} {}", capitalizedRoleName(role), drives, drives == 1 ? "" : "s",
                       people, people == 1 ? "person" : "people");
}

// Adding one second less than a day before dividing rounds up: 1 second gives 1, 86,400 give 1 and
// 86,401 give 2.
std::int64_t daysLeft(std::chrono::seconds left) {
    // A day begun counts whole: an invite made a moment ago for 7 days has
    // 7 days left, as the invite row promised, not 6.
    return left.count() <= 0 ? 0 : (left.count() + 86'399) / 86'400;
}

std::string expiryText(Date expiry, Date now) { return expiryTextFor(expiry, now); }

std::string inviteValidityText() { return "Valid for " + daysText(daysLeft(inviteLifetime)); }

std::string inviteDetail(const TeamInvite& invite, Date now) {
    std::string text =
        capitalizedRoleName(invite.role) + " \u00b7 " + (invite.kind == InviteKind::email ? "Emailed" : "Link");
    // A waiting invite has already been accepted, so its row leaves the expiry out.
    if (invite.state != TeamInvite::State::waiting) text += " \u00b7 " + expiryTextFor(invite.expiresAt, now);
    return text;
}

StyledLine approvalLine(const TeamApproval& approval, std::string_view team) {
    // The plain part starts with a space because the two parts are shown one right after the
    // other.
    return {approval.email, fmt::format(" accepted your invite to {}. Add them?", team)};
}

Notice approvalNotice(const TeamApproval& approval, std::string_view team) {
    return {approval.email + " accepted your invite",
            fmt::format("Add them to {}? They read you the six-digit code their Tarnu shows.", team)};
}

std::string wrongEmailText(const std::optional<std::string>& email) {
    // A missing address and an empty one get the same sentence, so the text never names a blank
    // address.
    if (!email || email->empty())
        return "This invite was sent to another email. Open it on a computer signed in with that email.";
    return "This invite was sent to another email, not " + *email +
           ". Open it on a computer signed in with that email.";
}

std::string joinDeclinedText(std::string_view team) {
    return fmt::format("An admin of {} declined your request to join. Ask them for a new invite if that was a mistake.",
                       team);
}

std::string joinExpiredText(std::string_view team) {
    return fmt::format("Your invite to {} expired before an admin added you. Ask them for a new one.", team);
}

}  // namespace tarnu::TeamRules
