/*
 * Turns a team's trust state into the words the screens show, and reads back the codes, approvals
 * and key hashes people type or paste. Nothing here keeps state between calls: each result comes
 * from the arguments alone. The status card is one chain of checks where the first match wins, so
 * the order of its branches decides which trouble is shown. The parsers walk text by code point
 * through one helper. The two for pasted lists refuse the whole text if a single item is
 * malformed.
 */
#include "Tarnu/Trust/TeamTrust.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu::TeamTrust {

namespace {

using Case = TeamError::Case;

// Shared by the check, upgrade check and running upgrade cards, so all three describe the wait in
// the same words.
const std::string filesWait = "You can read; files you save wait on this computer.";

// Adds the sentence about waiting files after a space. With held at 0 or below, waitingText gives
// nothing and the detail comes back unchanged.
std::string withHeld(std::string detail, std::int64_t held) {
    if (auto sentence = waitingText(held)) detail += " " + *sentence;
    return detail;
}

// Joins at most count texts, with the separator only between them: a, b, c with a count of 2 gives
// "a, b". A count above the size just takes them all.
std::string joined(const std::vector<std::string>& texts, std::size_t count, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size() && i < count; ++i) {
        if (i > 0) out += separator;
        out += texts[i];
    }
    return out;
}

// Code points of a UTF-8 text with the byte range each takes; an ill-formed
// sequence counts as one negative code point.
template <class F>
void eachCodePoint(std::string_view text, F&& f) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past one sequence and by at least one byte, so the loop ends even on
        // malformed text. The bytes handed to f follow one another without gaps, so joining every
        // piece gives the text back.
        U8_NEXT(bytes, i, length, c);
        f(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
}

// A pasted item split at the first separator after its leading separators:
// both pieces must be non-empty.
std::optional<std::pair<std::string_view, std::string_view>> splitPair(std::string_view item, char separator) {
    // With ':' the item ":ab:cd:ef" gives "ab" and "cd:ef", because only the first separator after
    // the leading ones splits. That matters for '=': in "3=AAA=" the padding at the end stays with
    // the right piece. An item of separators alone, or one with nothing after the split, gives
    // nothing. Both pieces are views into the caller's text and must not outlive it.
    const auto first = item.find_first_not_of(separator);
    if (first == std::string_view::npos) return std::nullopt;
    item.remove_prefix(first);
    const auto at = item.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    auto left = item.substr(0, at), right = item.substr(at + 1);
    if (left.empty() || right.empty()) return std::nullopt;
    return std::pair{left, right};
}

}  // namespace

bool codePointLess(const std::string& a, const std::string& b) { return textBefore(a, b); }

// Sorts in place, and texts that compare equal keep the order they came in.
void sortByCodePoints(std::vector<std::string>& texts) { std::stable_sort(texts.begin(), texts.end(), codePointLess); }

// Zero and negative counts give nothing, so callers can pass a count without testing it first. One
// file has its own sentence because verb and pronoun change with it.
std::optional<std::string> waitingText(std::int64_t files) {
    if (files <= 0) return std::nullopt;
    if (files == 1) return "1 file waits on this computer. It's saved, and goes up once this clears.";
    return std::to_string(files) + " files wait on this computer. They're saved, and go up once this clears.";
}

// Gives "Plans (1 file)" for one and "Plans (3 files)" for three. Below one the name stands alone.
std::string waitingLabel(const std::string& name, std::int64_t files) {
    if (files < 1) return name;
    return name + " (" + std::to_string(files) + " file" + (files == 1 ? "" : "s") + ")";
}

// Returns the one card to show, or nothing when all is well. The order is: keys lost for the
// account, then a split or changed history, then a wait of the whole team, then a wait of one
// drive, then files still going up. Moving a branch changes which message hides the others.
std::optional<Status> status(const TeamTrustState& state, const std::string& team, RecordsState records) {
    using Tone = Status::Tone;
    using Action = Status::Action;
    const std::int64_t held = state.queued;

    // Looked at before anything in the team's state, because this concerns the account's own keys
    // and so holds whatever the team reports. None of these cards offers a button.
    if (records == RecordsState::missing || records == RecordsState::rolledBack || records == RecordsState::elsewhere) {
        const std::string restore = "Restore from another computer, or start over (admins will need to add you again).";
        if (records == RecordsState::elsewhere)
            return Status{"This account already has Teams keys on another computer",
                          "Restore from it, or ask an admin to add you again. Files you could open stay readable.",
                          Tone::trouble, Action::none()};
        return Status{
            "Tarnu can't find your Teams keys for this account",
            records == RecordsState::missing
                ? restore
                : "This computer was given an older copy of them, with keys a team has since replaced. " + restore,
            Tone::trouble, Action::none()};
    }
    // Comes before the finding: when both are set, the person is told to be added again and isn't
    // sent to compare histories.
    if (state.fork.rejoin)
        return Status{"Your keys for " + team + " changed on this computer",
                      "Ask an admin of " + team + " to take you out and add you again, or to send you a new link. " +
                          "Files you could open stay readable.",
                      Tone::trouble, Action::none()};
    if (state.fork.finding) {
        // Service trouble offers a check of the history code. Every other kind of finding goes to
        // the card that leads to the histories.
        if (std::holds_alternative<TeamTrustState::Fork::ServiceTrouble>(*state.fork.finding))
            return Status{
                "Tarnu's service isn't answering correctly for " + team,
                withHeld("Your files are safe; nothing was changed. Files you save wait on this computer.", held),
                Tone::trouble, Action::check(CheckMode::history())};
        return Status{team + "'s history doesn't match",
                      withHeld("Other members' computers verified another one. Your files are safe and readable; "
                               "nothing new is saved to " +
                                   team + " until its owner or admins keep one history.",
                               held),
                      Tone::trouble, Action::histories()};
    }
    // From here on the cards are for signed teams only. An unsigned one gets no card, even with
    // files queued or drives waiting.
    if (!state.signed_) return std::nullopt;

    // A wait of the whole team always returns from this block, so drive waits and the plain upload
    // card are reached only when there is none.
    if (state.waiting) {
        const TeamError& e = *state.waiting;
        switch (e.kind()) {
            case Case::waitingForNewKey:
                return Status{"Waiting for a new key for " + team,
                              withHeld("Someone left or was taken out. An admin's Tarnu makes the new key when it next "
                                       "opens.",
                                       held),
                              Tone::wait, Action::none()};
            case Case::waitingForNewestKey:
                return Status{"Waiting for " + team + "'s newest key",
                              withHeld("An admin's Tarnu adds it for you the next time it opens.", held), Tone::wait,
                              Action::none()};
            case Case::serviceTrouble:
            case Case::historiesDiffer:
                return Status{"Tarnu's service isn't answering correctly for " + team,
                              withHeld("Your files are safe; nothing was changed.", held), Tone::trouble,
                              Action::check(CheckMode::history())};
            case Case::waitingForConfirmation:
                return Status{"Waiting for " + team + "'s new key to be confirmed",
                              withHeld("The owner or another admin confirms it when their Tarnu opens, usually within "
                                       "minutes. Or check the history code with one of them now.",
                                       held),
                              Tone::wait, Action::check(CheckMode::history())};
            case Case::waitingForCheck:
            case Case::waitingForUpgradeCheck: {
                // Both kinds of check end up here, and the migration picks the card, not the error
                // kind. An upgraded team not yet checked on this computer gets the upgrade check,
                // with the owner if they have confirmed and with an admin until then. Everything
                // else gets the card for someone who joined by email.
                const auto& m = state.migration;
                if (m && m->migrated && !m->checked) {
                    std::string detail =
                        m->confirmed
                            ? team + " now has signed history. Check its history code with " + m->ownerEmail + " once."
                            : m->ownerEmail + " hasn't confirmed " + team +
                                  "'s upgrade yet. Until then, you can check its history code "
                                  "with an admin.";
                    return Status{"Check " + team + "'s upgrade", withHeld(detail + " " + filesWait, held), Tone::wait,
                                  Action::check(CheckMode::upgrade())};
                }
                return Status{
                    "Waiting for a check",
                    withHeld("You joined " + team + " by email: read its codes to the owner or an admin. " + filesWait,
                             held),
                    Tone::wait, Action::check(CheckMode::team())};
            }
            case Case::unverifiedLegacy:
                return Status{"Files you save in " + team + " wait on this computer",
                              withHeld(TeamError::unverifiedLegacy(team).what(), held), Tone::wait, Action::none()};
            case Case::upgradeInProgress:
                return Status{"Waiting for the upgrade of " + team + " to finish", withHeld(filesWait, held),
                              Tone::wait, Action::none()};
            default: {
                // Kinds without a card of their own show the error's own text as the title. The
                // fallback keeps the title from being blank when that text is empty.
                std::string title = e.what();
                if (title.empty()) title = "Files you save in " + team + " wait on this computer";
                return Status{std::move(title), waitingText(held), Tone::wait, Action::none()};
            }
        }
    }

    if (!state.drives.empty()) {
        // Only the first drive in the list is named, even if several wait. Once it clears, the
        // next call reports the one that is then first.
        const auto& d = state.drives.front();
        std::string title;
        switch (d.reason.kind()) {
            case Case::waitingForNewKey:
                title = "Waiting for a new key for " + d.name;
                break;
            case Case::serviceTrouble:
            case Case::historiesDiffer:
                title = "Tarnu's service isn't answering correctly for " + d.name;
                break;
            case Case::waitingForConfirmation:
                title = "Waiting for " + d.name + "'s new key to be confirmed";
                break;
            default:
                title = d.reason.what();
                if (title.empty()) title = "Files you save in " + d.name + " wait on this computer";
        }
        // Says that the other drives carry on, since only this drive is held up. The check button
        // appears only when the drive has a code to compare, and it is tied to that drive's id.
        return Status{std::move(title), withHeld("Files in " + team + "'s other drives go up as usual.", held),
                      Tone::wait, d.code ? Action::check(CheckMode::of(d.driveId)) : Action::none()};
    }
    // Nothing blocks any more but files are still queued, so the card says they are on their way.
    // With none queued there is no card at all.
    if (held > 0) return Status{"Uploading files that waited", waitingText(held), Tone::wait, Action::none()};
    return std::nullopt;
}

std::optional<std::string> freshnessText(TrustRules::Freshness freshness, const std::string& team) {
    using F = TrustRules::Freshness;
    // Fresh needs no words. Being alone is information, quiet asks for a check first, and the last
    // two share one text because the computer holds back in the same way for both.
    switch (freshness) {
        case F::fresh:
            return std::nullopt;
        case F::alone:
            return "You're the only one in " + team + ", so adding people goes ahead without a check.";
        case F::quiet:
            return "Nobody has confirmed what your computer sees of " + team +
                   " lately. Before you add anyone, check the history code with the owner or an admin.";
        case F::behind:
        case F::keyMismatch:
            return "Tarnu's service isn't answering correctly for " + team +
                   ", so your computer won't add anyone or change keys for now.";
    }
    // Reached only by a value outside the enum's names. It gives no text, as for fresh.
    return std::nullopt;
}

std::optional<Notice> olderApps(const std::vector<TeamMember>& members, const std::string& team, bool canManage,
                                bool signed_) {
    std::vector<std::string> older;
    // Collects the addresses first and sorts them afterwards, so the four that get shown don't
    // depend on the order of the members.
    for (const auto& member : members)
        if (member.olderTarnu) older.push_back(member.email);
    if (older.empty()) return std::nullopt;
    sortByCodePoints(older);
    const auto n = older.size();
    Notice notice;
    notice.title = n == 1 ? "1 person is on an older Tarnu" : std::to_string(n) + " people are on an older Tarnu";
    notice.detail = joined(older, 4, ", ");
    // The list above stops at four, so 6 people read as four addresses "and 2 more". With exactly
    // four nothing is added.
    if (n >= 5) notice.detail += " and " + std::to_string(n - 4) + " more";
    notice.detail += ".";
    // The request to update goes only to someone who can manage the team, and only once it is
    // signed. Others still see who is on an older Tarnu.
    if (canManage && signed_)
        notice.detail += " Ask them to update: until they do, they don't check who's in " + team + ".";
    return notice;
}

// An owner or a needed count may each be absent, which gives four texts. With needed at 2 and no
// owner it begins "2 of: " and the eligible addresses. Without needed the eligible list isn't used
// at all.
std::string whoChooses(const std::optional<std::string>& owner, const std::optional<std::int64_t>& needed,
                       const std::vector<std::string>& eligible) {
    const std::string list = joined(eligible, eligible.size(), ", ");
    if (owner && needed) return "The owner, " + *owner + ", or " + std::to_string(*needed) + " of: " + list + ".";
    if (owner) return "Only the owner, " + *owner + ", can choose.";
    if (needed)
        return std::to_string(*needed) + " of: " + list +
               ". The owner changed since the histories split, so the admins choose.";
    return "The owner changed since the histories split, and there aren't 2 admins from before it to choose. Ask "
           "Tarnu support.";
}

// Sorts the team into the owner and the other people a code can be compared with. The person
// asking is left out, since reading a code to oneself proves nothing. Without an id for them,
// everyone counts as someone else.
Checkers checkers(const std::vector<TeamMember>& members, const std::optional<std::string>& me, CheckMode mode) {
    using Role = TeamWorkspace::Role;
    std::vector<const TeamMember*> others;
    for (const auto& member : members)
        if (!me || member.id != *me) others.push_back(&member);
    Checkers result;
    // Takes the first owner among the others. When the person asking is the owner, this finds
    // nobody and result.owner stays empty.
    for (const auto* other : others)
        if (other->role == Role::owner) {
            result.owner = other->email;
            break;
        }
    std::vector<std::string> admins, rest;
    for (const auto* other : others) {
        // Owners go into neither list, so the owner isn't offered a second time among the people.
        if (other->role == Role::admin)
            admins.push_back(other->email);
        else if (other->role != Role::owner)
            rest.push_back(other->email);
    }
    sortByCodePoints(admins);
    result.people = std::move(admins);
    // Admins and the rest are sorted apart and then joined, so every admin comes before any other
    // member. Outside a team check only admins are offered.
    if (mode.kind == CheckMode::Kind::team) {
        sortByCodePoints(rest);
        result.people.insert(result.people.end(), rest.begin(), rest.end());
    }
    return result;
}

std::string checkAdvice(const std::optional<std::string>& owner, const std::vector<std::string>& people,
                        CheckMode mode) {
    const std::string who = mode.kind == CheckMode::Kind::team ? "someone else in the team" : "an admin";
    // Names at most three people, in the order given, so the admins that checkers() puts first are
    // the ones most likely to be read.
    const std::string first = joined(people, 3, ", ");
    if (owner && !people.empty())
        return "Read them to " + *owner + ", the owner, on a call or in person. If they aren't around, " + who + ": " +
               first + ".";
    if (owner)
        return "Read them to " + *owner + ", the owner, on a call or in person, and ask them to read theirs back.";
    if (!people.empty()) return "Read them to " + who + ", on a call or in person: " + first + ".";
    return "There's nobody else in the team to check with yet.";
}

std::vector<std::string> codeLines(const TrustCode& code) {
    const auto words = code.words();
    // The first line takes up to four words and the second takes the rest: 6 words become 4 and 2.
    // The minimum keeps the range inside a shorter code. The result always has two lines, and the
    // second is empty at four words or fewer.
    std::vector<std::string> head(words.begin(), words.begin() + std::min<std::size_t>(4, words.size()));
    std::vector<std::string> tail(words.begin() + head.size(), words.end());
    return {joined(head, head.size(), " "), joined(tail, tail.size(), " ")};
}

std::string grouped(std::string_view text) {
    const auto bounds = graphemeBoundaries(text);
    std::string out;
    // Steps four graphemes at a time, so a letter with its accent is never cut in two. Ten plain
    // letters have the bounds 0 to 10 and give "abcd efgh ij", the last group ending at the final
    // bound. The test adds to i and doesn't subtract from the size, which would wrap round for an
    // empty list.
    for (std::size_t i = 0; i + 1 < bounds.size(); i += 4) {
        const auto end = bounds[std::min(i + 4, bounds.size() - 1)];
        if (!out.empty()) out += ' ';
        out += text.substr(bounds[i], end - bounds[i]);
    }
    return out;
}

// Puts a six digit code in the form "123 456" whatever stood between the digits, so "12-34 56"
// comes out the same way. Anything without exactly six digits comes back as typed, which leaves a
// half-typed code alone.
std::string spacedCode(std::string_view typed) {
    std::vector<std::string_view> digits;
    eachCodePoint(typed, [&](UChar32 c, std::string_view bytes) {
        if (c < 0) return;
        const auto type = u_charType(c);
        // Accepts numbers of any script by their Unicode type and keeps their own bytes, so they
        // are spaced but not converted.
        if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
            digits.push_back(bytes);
    });
    if (digits.size() != 6) return std::string(typed);
    std::string out;
    for (std::size_t i = 0; i < 6; ++i) {
        if (i == 3) out += ' ';
        out += digits[i];
    }
    return out;
}

namespace {

// The typed text without white space and "-"; nothing when it holds anything
// but ASCII that `accept` takes.
std::optional<std::string> compact(std::string_view typed, int (*accept)(int)) {
    std::string kept;
    bool ok = true;
    eachCodePoint(typed, [&](UChar32 c, std::string_view) {
        // White space of any kind and "-" are dropped, so codes can be pasted in groups. The sign
        // is tested first because a malformed sequence arrives as a negative number and is no real
        // code point.
        if (c == '-' || (c >= 0 && u_isUWhiteSpace(c))) return;
        // The range is tested before accept, which therefore sees ASCII only. One bad character
        // spoils the whole text: the walk runs on, but what it kept is thrown away below.
        if (c < 0 || c > 0x7f || !accept(static_cast<int>(c))) ok = false;
        kept += static_cast<char>(c);
    });
    if (!ok) return std::nullopt;
    return kept;
}

// Plain comparisons, so the answer doesn't depend on the locale as the C library's isxdigit may.
int isHex(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int isDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// Tests the shape only: 16 hex digits in either case, grouped in any way, as in "ab12 CD34-ef56
// 7890". Whether it belongs to a key is for the caller to compare.
bool isFingerprint(std::string_view typed) {
    auto kept = compact(typed, isHex);
    return kept && kept->size() == 16;
}

// Takes "123 456" and "123-456" as well as "123456". Five digits, or six with a letter among them,
// are refused.
bool isApprovalCode(std::string_view typed) {
    auto kept = compact(typed, isDigit);
    return kept && kept->size() == 6;
}

std::string codeStepText(const EmailCodeStep& step, const std::string& name) {
    using Kind = EmailCodeStep::Kind;
    // The cases that wait for an admin or show a code have no sentence here and give an empty
    // text, so a caller must be ready for one.
    switch (step.kind) {
        case Kind::waitingForJoiner:
            return "Waiting for " + name +
                   "'s Tarnu. Ask them to open their invite again, then to read you the six digits it shows.";
        case Kind::typeCode:
            return "Type the six digits " + name +
                   "'s Tarnu shows, as they read them to you on a call, in person, or by "
                   "message.";
        case Kind::startedElsewhere:
            return "Another admin's Tarnu started " + name + "'s code. Add them from there.";
        case Kind::noCommit:
            return TeamError::olderTarnu(name).what();
        case Kind::waitingForAdmin:
        case Kind::code:
            return {};
    }
    return {};
}

std::vector<std::string> pastedItems(std::string_view text) {
    std::vector<std::string> items;
    std::string current;
    // Skips empty items, so several separators in a row, or one at either end, add nothing. The
    // clear is needed because a moved-from string may hold anything.
    auto flush = [&] {
        if (!current.empty()) items.push_back(std::move(current));
        current.clear();
    };
    eachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
        // Splits at commas, spaces and line breaks, so "a, b" and a line break before "c" give
        // three items. The last three breaks take more than one byte in UTF-8, which is why this
        // goes by code point. A tab is no separator and stays in its item.
        switch (c) {
            case ',':
            case ' ':
            case 0x0a:
            case 0x0b:
            case 0x0c:
            case 0x0d:
            case 0x85:
            case 0x2028:
            case 0x2029:
                flush();
                break;
            default:
                current += bytes;
        }
    });
    // The last item usually has no separator after it and would be lost without this.
    flush();
    return items;
}

// All or nothing: one bad item refuses the whole paste, so nobody goes on with part of the
// approvals unnoticed. A text without items gives an empty list, which is not the same as a
// refusal. Repeated names are all kept, in the order pasted.
std::optional<std::vector<LogApproval>> approvals(std::string_view text) {
    if (text.size() > maxPastedBytes) return std::nullopt;
    std::vector<LogApproval> result;
    for (const auto& item : pastedItems(text)) {
        auto pieces = splitPair(item, ':');
        if (!pieces) return std::nullopt;
        auto sig = base64Decode(pieces->second);
        // Text that isn't Base64 and a signature of any length but 64 bytes are refused alike.
        // This checks the form; the signature itself isn't verified here.
        if (!sig || sig->size() != 64) return std::nullopt;
        result.push_back({std::string(pieces->first), std::move(*sig)});
    }
    return result;
}

// Reads items of the form version=hash into a map, under the same rule that one bad item refuses
// everything.
std::optional<std::map<std::int64_t, Bytes>> keyHashes(std::string_view text) {
    if (text.size() > maxPastedBytes) return std::nullopt;
    std::map<std::int64_t, Bytes> result;
    for (const auto& item : pastedItems(text)) {
        auto pieces = splitPair(item, '=');
        if (!pieces) return std::nullopt;
        auto digits = pieces->first;
        // One leading plus is allowed and removed here, because from_chars doesn't take one.
        // front() is fine since splitPair never returns an empty piece, but a lone "+" leaves
        // nothing and is refused below.
        if (digits.front() == '+') digits.remove_prefix(1);
        // Digits only, which also keeps out a minus sign that from_chars would accept.
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::int64_t version = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
        // A number too large for 64 bits comes back as an error and is refused, and so is version
        // 0. Leading zeros are fine: "007" is version 7.
        if (error != std::errc() || end != digits.data() + digits.size() || version <= 0) return std::nullopt;
        auto hash = base64Decode(pieces->second);
        if (!hash || hash->size() != 32) return std::nullopt;
        // A version given twice keeps the later hash, without an error.
        result[version] = std::move(*hash);
    }
    return result;
}

}  // namespace tarnu::TeamTrust
