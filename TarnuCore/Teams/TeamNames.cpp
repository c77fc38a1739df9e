#include "TarnuCore/Teams/TeamNames.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Teams/TeamError.h"

namespace tarnu::TeamNames {

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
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
    auto trimmed = trimmedName(name);
    if (!trimmed || trimmed->empty() || characterCount(*trimmed) > static_cast<std::size_t>(maxLength))
        throw TeamError::badName();
    return *trimmed;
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
