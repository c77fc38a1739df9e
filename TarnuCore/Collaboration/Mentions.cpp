/*
 * Trims and measures comment text, finds the "@" mentions in it and matches them to team members.
 * Text goes through ICU as UTF-16 and comes back as UTF-8. tokens works on a list of whole
 * characters, and resolve compares its lower-cased tokens first with full addresses and then with
 * the parts before the "@". suggestions uses the same lower-casing for its prefix test, so letter
 * case counts in neither.
 */
#include "TarnuCore/Collaboration/Mentions.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "TarnuCore/Collaboration/Comment.h"

namespace tarnu {

namespace {

// Bytes that are not valid UTF-8 become U+FFFD here, so a text that passes through ICU can come
// back changed.
icu::UnicodeString unicode(const std::string& text) { return icu::UnicodeString::fromUTF8(text); }

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The characters of a text as people see them, each as its own UTF-8 text.
std::vector<std::string> characters(const std::string& text) {
    const icu::UnicodeString string = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    // An iterator holds a position and a text, so each thread has its own and reuses it. status
    // matters only on the call that creates it.
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!iterator) throw std::runtime_error("no character break iterator");
    // The iterator refers to this local string, which is gone after the return, so each call must
    // set its text before moving the iterator.
    iterator->setText(string);
    std::vector<std::string> out;
    std::int32_t start = iterator->first();
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next())
        out.push_back(utf8(string.tempSubStringBetween(start, end)));
    return out;
}

// A character is white space when its first code point is.
bool isSpace(const std::string& character) {
    if (character.empty()) return false;
    const icu::UnicodeString string = unicode(character);
    return u_isUWhiteSpace(string.char32At(0));
}

// The size test limits matches to one-byte characters: a quote mark with a combining accent is a
// longer character and does not match.
bool isOneOf(const std::string& character, std::string_view set) {
    return character.size() == 1 && set.find(character[0]) != std::string_view::npos;
}

constexpr std::string_view openers = "([{\"'";
constexpr std::string_view stops = ",;:!?()[]{}\"'";

// The first piece of the lower-cased address split at "@", empty pieces dropped.
std::string localPart(const std::string& email) {
    const std::string lower = Mentions::lowercased(email);
    std::size_t start = 0;
    while (start < lower.size()) {
        const std::size_t at = lower.find('@', start);
        const std::size_t end = at == std::string::npos ? lower.size() : at;
        if (end > start) return lower.substr(start, end - start);
        start = end + 1;
    }
    return {};
}

// ICU owns the shared normaliser, so it must not be deleted. Composed and decomposed forms of a
// letter become equal, which lets suggestions sort them alike.
std::string nfc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("no NFC normaliser");
    return utf8(normalizer->normalize(unicode(text), status));
}

}  // namespace

std::string Mentions::lowercased(const std::string& text) {
    icu::UnicodeString string = unicode(text);
    string.toLower(icu::Locale::getRoot());
    return utf8(string);
}

std::size_t Mentions::characterCount(const std::string& text) { return characters(text).size(); }

std::string Mentions::check(const std::string& text) {
    const icu::UnicodeString string = unicode(text);
    std::int32_t start = 0, end = string.length();
    while (start < end && u_isUWhiteSpace(string.char32At(start))) start = string.moveIndex32(start, 1);
    // moveIndex32 steps back over a whole code point, so a surrogate pair is never cut in half.
    while (end > start) {
        const std::int32_t before = string.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(string.char32At(before))) break;
        end = before;
    }
    const std::string trimmed = utf8(string.tempSubStringBetween(start, end));
    if (trimmed.empty()) throw CommentError(CommentError::Case::empty);
    // The limit applies after trimming and counts characters, not bytes: 10000 pass and 10001
    // throw, whatever white space stood around them.
    if (characterCount(trimmed) > std::size_t(maxLength)) throw CommentError(CommentError::Case::tooLong, maxLength);
    return trimmed;
}

std::vector<std::string> Mentions::tokens(const std::string& text) {
    const std::vector<std::string> c = characters(text);
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < c.size()) {
        if (c[i] != "@" || (i > 0 && !isSpace(c[i - 1]) && !isOneOf(c[i - 1], openers))) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < c.size() && !isSpace(c[j]) && !isOneOf(c[j], stops)) ++j;
        std::size_t last = j;
        while (last > i + 1 && c[last - 1] == ".") --last;
        if (last > i + 1) {
            std::string token;
            for (std::size_t k = i + 1; k < last; ++k) token += c[k];
            out.push_back(std::move(token));
        }
        // j is at least i + 1, so the scan moves on, and a "@" inside the token just read is not
        // looked at again.
        i = j;
    }
    return out;
}

MentionResolution Mentions::resolve(const std::string& text, const std::vector<TeamMember>& members) {
    MentionResolution out;
    for (const auto& each : tokens(text)) {
        const std::string token = lowercased(each);
        // This test comes before the members, so someone whose address starts with "team@" can be
        // mentioned only by the full address.
        if (token == "team") {
            out.team = true;
            continue;
        }
        const TeamMember* found = nullptr;
        for (const auto& member : members) {
            if (lowercased(member.email) == token) {
                found = &member;
                break;
            }
        }
        if (!found) {
            int matches = 0;
            for (const auto& member : members) {
                if (localPart(member.email) == token) {
                    ++matches;
                    found = &member;
                }
            }
            if (matches != 1) found = nullptr;
        }
        if (found && std::find(out.userIds.begin(), out.userIds.end(), found->id) == out.userIds.end())
            out.userIds.push_back(found->id);
    }
    return out;
}

// An empty typed text keeps all members. The sort uses the NFC forms, but the addresses are
// returned as stored, and members with equal forms stay in the order given.
std::vector<std::string> Mentions::suggestions(const std::string& typed, const std::vector<TeamMember>& members,
                                               bool canMentionTeam) {
    const std::string prefix = lowercased(typed);
    std::vector<std::pair<std::string, std::string>> kept;  // (NFC form, address as stored)
    for (const auto& member : members) {
        if (prefix.empty() || lowercased(member.email).rfind(prefix, 0) == 0)
            kept.emplace_back(nfc(member.email), member.email);
    }
    // UTF-8 bytes compare in code point order.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    // "te" equals the first two letters of "team" and is offered it; "teams" is compared with the
    // whole of "team" and is not. An empty prefix fits too.
    if (canMentionTeam && std::string_view("team").substr(0, prefix.size()) == prefix && prefix.size() <= 4)
        out.push_back("team");
    for (auto& each : kept) out.push_back(std::move(each.second));
    return out;
}

}  // namespace tarnu
