/*
 * Turns UTF-8 names and queries into the scalar sequences the index compares, and answers its
 * questions about characters and order, with ICU doing the Unicode work. fold hands an empty
 * string to foldAppend, where ASCII text is lowered byte by byte and other text goes through
 * decomposition, removal of marks, width mapping, case folding and composition, in that order.
 * ICU's shared normalizers and one collator per thread last between calls. Missing ICU data is
 * thrown as std::runtime_error, while a comparison that fails falls back to byte order.
 */
#include "SearchIndex/SearchText.h"

#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tarnu::SearchText {
namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// compose wins over compatibility, so (true, true) gives NFC. The first call loads all three
// instances, which ICU owns and nobody here deletes; if one throws, its static stays unset and the
// next call tries again.
const icu::Normalizer2& normalizer(bool compose, bool compatibility) {
    auto make = [](bool compose, bool compatibility) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = compose         ? icu::Normalizer2::getNFCInstance(status)
                                    : compatibility ? icu::Normalizer2::getNFKDInstance(status)
                                                    : icu::Normalizer2::getNFDInstance(status);
        if (U_FAILURE(status) || !n) throw std::runtime_error("Unicode normalisation data is missing");
        return n;
    };
    static const icu::Normalizer2* nfc = make(true, false);
    static const icu::Normalizer2* nfd = make(false, false);
    static const icu::Normalizer2* nfkd = make(false, true);
    return compose ? *nfc : compatibility ? *nfkd : *nfd;
}

icu::UnicodeString unicode(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

// ICU strings hold UTF-16, where a scalar above U+FFFF takes two units: U+1F600 moves i by 2 and
// adds one scalar.
void appendScalars(std::u32string& out, const icu::UnicodeString& text) {
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
}

// Just these two types are mapped: full-width "Ａ" becomes "A", but "²", a superscript form, stays
// as it is.
bool widthForm(UChar32 c) {
    auto type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
    return type == U_DT_WIDE || type == U_DT_NARROW;
}

}  // namespace

void foldAppend(std::u32string& out, std::string_view text) {
    if (isASCII(text)) {
        for (char c : text) out.push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Decomposing first parts marks from letters: "É" becomes "E" and U+0301, the mark is dropped
    // below, and "e" remains.
    auto decomposed = normalizer(false, false).normalize(unicode(text), status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        if (u_charType(c) == U_NON_SPACING_MARK) continue;
        if (widthForm(c)) {
            icu::UnicodeString mapped;
            if (normalizer(false, true).getDecomposition(c, mapped)) {
                kept.append(mapped);
                continue;
            }
        }
        kept.append(c);
    }
    kept.foldCase(U_FOLD_CASE_DEFAULT);
    // Rejoins what decomposition split without leaving a mark to drop: a Hangul syllable such as
    // "한" was three scalars and is one again.
    auto composed = normalizer(true, false).normalize(kept, status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    appendScalars(out, composed);
}

std::u32string fold(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    foldAppend(out, text);
    return out;
}

std::u32string scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

std::string utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        uint8_t buffer[4];
        int32_t length = 0;
        UBool error = false;
        // Surrogates and values above U+10FFFF have no UTF-8 form; they set error and come out as
        // U+FFFD.
        U8_APPEND(buffer, length, 4, static_cast<UChar32>(c), error);
        if (error) {
            out += "\xEF\xBF\xBD";
            continue;
        }
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    }
    return out;
}

bool isWhitespace(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

CharacterClass classify(std::string_view cluster) {
    CharacterClass out;
    if (cluster.empty()) return out;
    if (cluster.size() == 1 && static_cast<unsigned char>(cluster[0]) < 0x80) {
        char c = cluster[0];
        out.whitespace = isWhitespace(static_cast<char32_t>(c));
        out.lowercase = c >= 'a' && c <= 'z';
        out.uppercase = c >= 'A' && c <= 'Z';
        out.letter = out.lowercase || out.uppercase;
        out.number = c >= '0' && c <= '9';
        return out;
    }
    // The cluster is not empty here, and even an ill-formed byte reads as U+FFFD, so front() has a
    // scalar. "\r\n" is one cluster of two bytes and counts as white space by its first.
    auto text = scalars(cluster);
    auto first = static_cast<UChar32>(text.front());
    out.whitespace = u_hasBinaryProperty(first, UCHAR_WHITE_SPACE);
    out.letter = u_hasBinaryProperty(first, UCHAR_ALPHABETIC);
    out.number = u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (text.size() == 1) {
        out.lowercase = u_hasBinaryProperty(first, UCHAR_LOWERCASE);
        out.uppercase = u_hasBinaryProperty(first, UCHAR_UPPERCASE);
        return out;
    }
    // A cluster of several scalars (a letter and its marks): it is lower case
    // when lower-casing leaves it as it is while it has case at all.
    auto original = unicode(cluster);
    auto lower = original, upper = original;
    lower.toLower(icu::Locale::getRoot());
    upper.toUpper(icu::Locale::getRoot());
    // "e" with U+0301 changes only when upper-cased, so it is lower case; "1" with a combining
    // keycap changes neither way and has no case.
    bool cased = lower != original || upper != original;
    out.lowercase = cased && lower == original;
    out.uppercase = cased && upper == original;
    return out;
}

int standardCompare(std::string_view a, std::string_view b) {
    // Collators are costly to make and not to be shared between threads.
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) throw std::runtime_error("Unicode collation data is missing");
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return made;
    }();
    UErrorCode status = U_ZERO_ERROR;
    auto result = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                        icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) return a.compare(b);
    // Zero does not mean equal bytes: "file01" and "file1" tie because digit runs compare by
    // value, so a caller that needs a fixed order must break ties itself.
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

}  // namespace tarnu::SearchText
