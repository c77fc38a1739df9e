/*
 * Builds the search documents for a set of drives from their catalogues and stored labels.
 * documents() walks each catalogue through a DriveIndex, drops what must not be found, and files
 * each remaining entry under one id in both the document list and the found map, so a match leads
 * back to its entry. terms() and kindsOf() supply the searchable words and kinds. Nothing is kept
 * between calls.
 */
#include "Tarnu/Store/DriveSearch.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <set>

#include "Tarnu/Store/DriveIndex.h"
#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Drive/ProxyRules.h"

namespace tarnu::DriveSearch {
namespace {

// Folds ASCII letters only: "AB" equals "ab", while "É" and "é" differ.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string lowercased(std::string_view text) {
    std::string out;
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless i.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Whether a user-perceived character is a letter or a number, by its first scalar.
bool isLetterOrNumber(std::string_view cluster) {
    // The cluster must not be empty, since the macro reads a byte before it looks at the length.
    // Ill-formed UTF-8 decodes to U+FFFD, a symbol, and so ends a word.
    UChar32 c;
    int32_t i = 0;
    U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(cluster.data()), i, static_cast<int32_t>(cluster.size()), c);
    auto mask = U_GET_GC_MASK(c);
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::set<std::string> kindsOf(std::string_view name) {
    auto kind = DriveLabels::kind(name);
    if (!kind) return {};
    switch (*kind) {
        case DriveLabels::Kind::photo:
            return {"photo"};
        case DriveLabels::Kind::screenshot:
            // A screenshot is a photo as well, so it is found under both kinds.
            return {"photo", "screenshot"};
        case DriveLabels::Kind::video:
            return {"video"};
    }
    return {};
}

}  // namespace

std::vector<std::string> terms(const std::optional<DriveLabels::Entry>& labels) {
    if (!labels) return {};
    std::vector<std::string> result = labels->labels;
    std::set<std::string> seen;
    for (auto& label : labels->labels) seen.insert(lowercased(label));
    std::string_view text = labels->text ? std::string_view(*labels->text) : std::string_view();
    auto bounds = graphemeBoundaries(text);
    // With the label "cat" and the text "Cat sat on 2024", "Cat" is dropped as already seen and
    // "on" as too short, and the result is cat, sat, 2024.
    std::size_t pieceStart = 0, characters = 0;
    auto finish = [&](std::size_t end) {
        if (characters >= 3) {
            std::string piece(text.substr(pieceStart, end - pieceStart));
            if (seen.insert(lowercased(piece)).second) result.push_back(std::move(piece));
        }
        characters = 0;
    };
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        auto cluster = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
        if (isLetterOrNumber(cluster)) {
            if (characters == 0) pieceStart = bounds[i];
            ++characters;
        } else {
            finish(bounds[i]);
        }
    }
    // A word that runs to the end of the text has no separator after it to close it.
    finish(text.size());
    return result;
}

Documents documents(const std::vector<Source>& sources, const std::map<std::string, DriveLabels::Entry>& labels,
                    StoreDate now) {
    Documents out;
    auto recent = now - recentAge;
    for (auto& source : sources) {
        DriveIndex index(source.catalog);
        bool mainDrive = source.drive.id == DriveScope::main.id;
        for (auto& [path, entry] : index.byPath) {
            if (entry.state == DriveEntry::State::localOnly) continue;
            if (ProxyRules::inProxyFolder(path)) continue;
            if (entry.state == DriveEntry::State::folder && equalsIgnoringCase(entry.name, ProxyRules::folderName))
                continue;
            auto id =
                mainDrive ? entry.fileId.uppercased() : source.drive.id.uppercased() + "/" + entry.fileId.uppercased();
            if (out.found.contains(id)) continue;
            // Must come before the push below, which moves id away.
            out.found.emplace(id, Found{entry, path, source.drive, source.name});
            std::optional<DriveLabels::Entry> labelled;
            if (auto it = labels.find(DriveLabels::key(entry)); it != labels.end()) labelled = it->second;
            // The comparison is strict: an entry modified exactly 604,800 seconds (seven days) ago
            // gets no boost.
            out.documents.push_back(SearchDocument{std::move(id), entry.name, entry.modified > recent ? recentBoost : 0,
                                                   terms(labelled), kindsOf(entry.name)});
        }
    }
    return out;
}

}  // namespace tarnu::DriveSearch
