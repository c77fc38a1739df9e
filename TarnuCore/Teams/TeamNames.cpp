#include "TarnuCore/Teams/TeamNames.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

#include "TarnuCore/Teams/TeamError.h"

namespace tarnu::TeamNames {

namespace {

bool validUTF8(std::string_view text) {
    std::int32_t at = 0, length = std::int32_t(text.size());
    while (at < length) {
        UChar32 c;
        U8_NEXT(text.data(), at, length, c);
        if (c < 0) return false;
    }
    return true;
}

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

std::int32_t graphemeCount(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error("Unicode text segmentation is unavailable.");
    characters->setText(text);
    std::int32_t count = 0;
    for (auto at = characters->next(); at != icu::BreakIterator::DONE; at = characters->next()) ++count;
    return count;
}

// Composed, then lower-cased with the root locale's mapping, so a name finds
// the same team on every computer whatever its language.
std::string matchKey(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation is unavailable.");
    icu::UnicodeString composed = nfc->normalize(unicode(text), status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed.");
    composed.toLower(icu::Locale::getRoot());
    return utf8(composed);
}

}  // namespace

std::string check(std::string_view name) {
    if (!validUTF8(name)) throw TeamError::badName();
    icu::UnicodeString text = unicode(name);
    std::int32_t start = 0, end = text.length();
    while (start < end && u_isUWhiteSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        std::int32_t before = text.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(text.char32At(before))) break;
        end = before;
    }
    icu::UnicodeString trimmed(text, start, end - start);
    if (trimmed.isEmpty() || graphemeCount(trimmed) > maxLength) throw TeamError::badName();
    return utf8(trimmed);
}

TeamWorkspace find(std::string_view text, const std::vector<TeamWorkspace>& teams) {
    const std::string key = matchKey(text);
    for (const auto& team : teams) {
        if (matchKey(team.name) == key) return team;
    }
    for (const auto& team : teams) {
        if (team.id == text) return team;
    }
    throw TeamError::notFound(std::string(text));
}

}  // namespace tarnu::TeamNames
