#include "TarnuCore/Catalog/CatalogText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tarnu {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

namespace {

const icu::Normalizer2& nfc() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto* n = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation data is missing");
        return n;
    }();
    return *instance;
}

}  // namespace

std::string composedForm(std::string_view text) {
    // ASCII is its own composed form; most names are ASCII.
    if (isASCII(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    auto composed = nfc().normalize(source, status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    std::string out;
    composed.toUTF8String(out);
    return out;
}

bool sameName(std::string_view a, std::string_view b) { return a == b || composedForm(a) == composedForm(b); }

bool textBefore(std::string_view a, std::string_view b) { return composedForm(a) < composedForm(b); }

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::size_t> out;
    if (isASCII(text) && text.find('\r') == std::string_view::npos) {
        // Without CR LF pairs every ASCII byte is a cluster of its own.
        out.resize(text.size() + 1);
        for (std::size_t i = 0; i <= text.size(); ++i) out[i] = i;
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Break iterators are costly to create and not thread-safe: one per thread.
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !iterator) throw std::runtime_error("Unicode break data is missing");
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode text could not be opened");
    iterator->setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        throw std::runtime_error("Unicode text could not be opened");
    }
    // Native indexes of a UTF-8 UText are byte offsets.
    for (int32_t at = iterator->first(); at != icu::BreakIterator::DONE; at = iterator->next())
        out.push_back(static_cast<std::size_t>(at));
    // Leave the iterator pointing at text that outlives it, not at ours.
    static const icu::UnicodeString nothing;
    iterator->setText(nothing);
    utext_close(utext);
    return out;
}

NameSet::NameSet(std::initializer_list<std::string_view> names) {
    for (auto name : names) insert(name);
}

void NameSet::insert(std::string_view name) { composed_.insert(composedForm(name)); }

bool NameSet::contains(std::string_view name) const { return composed_.find(composedForm(name)) != composed_.end(); }

std::optional<std::string> trimmedName(std::string_view text) {
    const auto length = static_cast<std::int32_t>(text.size());
    if (static_cast<std::size_t>(length) != text.size()) return std::nullopt;
    // Walk the scalar values once: ill-formed bytes refuse the text, and the
    // first and last that are not white space bound what is kept.
    std::int32_t at = 0, start = -1, end = 0;
    while (at < length) {
        const std::int32_t here = at;
        UChar32 c;
        U8_NEXT(text.data(), at, length, c);
        if (c < 0) return std::nullopt;
        if (u_isUWhiteSpace(c)) continue;
        if (start < 0) start = here;
        end = at;
    }
    if (start < 0) return std::string();
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string nameMatchKey(std::string_view text) {
    auto lowered = icu::UnicodeString::fromUTF8(icu::StringPiece(composedForm(text)));
    lowered.toLower(icu::Locale::getRoot());
    std::string out;
    lowered.toUTF8String(out);
    return composedForm(out);
}

std::size_t characterCount(std::string_view text) { return graphemeBoundaries(text).size() - 1; }

}  // namespace tarnu
