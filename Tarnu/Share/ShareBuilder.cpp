/*
 * Turns picked drive entries into the request for a share link and composes the link from the
 * reply. selection() flattens the picks into uniquely named files or throws a Refusal, makeShare()
 * seals their manifest under a new share key, and createLink() posts the body and appends the
 * key's fragment to the returned address. The fragment is kept beside the body in MadeShare;
 * within the body it occurs only inside the owner box, which the vault seals. File order is set in
 * selection() and carried through to both the manifest and the list of keys.
 */
#include "Tarnu/Share/ShareBuilder.h"

#include <fmt/format.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu {

// Accepts exact matches only; a number between two listed durations gives nothing and is not
// rounded.
std::optional<ShareExpiry> shareExpiryFromRaw(std::int64_t seconds) {
    for (auto expiry : allShareExpiries)
        if (static_cast<std::int64_t>(expiry) == seconds) return expiry;
    return std::nullopt;
}

void to_json(nlohmann::json& json, const ShareOwnerBox& box) {
    json = nlohmann::json{{"title", box.title}, {"secret", box.secret}};
}

// Both fields are required: at() throws when one is absent, and get() throws when it is not a
// string.
void from_json(const nlohmann::json& json, ShareOwnerBox& box) {
    box.title = json.at("title").get<std::string>();
    box.secret = json.at("secret").get<std::string>();
}

namespace ShareBuilder {
namespace {

// Entries in these states are left out silently, whereas a file still being written or waiting to
// upload refuses the whole selection.
bool passedOver(DriveEntry::State state) {
    return state == DriveEntry::State::deleting || state == DriveEntry::State::localOnly;
}

// Full lower-casing of the root locale, so that "Ä" and "ä" (and "ẞ" and "ß")
// take the same name.
std::string lowercased(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// The order the file manager shows names in: case ignored, runs of digits
// compared as numbers. Sort keys are made once per path.
void sortLikeNames(std::vector<std::pair<std::string, DriveEntry>>& candidates) {
    UErrorCode status = U_ZERO_ERROR;
    // Without a language setting ICU falls back to en_US_POSIX, whose
    // collation orders by code point (upper case first); names then sort
    // as in the root locale instead.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !collator) {
        // Without a collator the names sort by their lower-cased bytes, so digits are no longer
        // compared as numbers and "10" comes before "2".
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return lowercased(a.first) < lowercased(b.first); });
        return;
    }
    // Secondary strength ignores case but still tells accents apart; the numeric setting puts "2"
    // before "10".
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto text = icu::UnicodeString::fromUTF8(candidates[i].first);
        // The first call has no buffer and only returns the length needed; the second writes the
        // key into a string of that size.
        const int32_t length = collator->getSortKey(text, nullptr, 0);
        std::string key(static_cast<std::size_t>(std::max(length, 0)), '\0');
        collator->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()), length);
        keys.emplace_back(std::move(key), i);
    }
    // std::string compares its characters as unsigned bytes, which is the order sort keys are made
    // for. Names with equal keys, such as "a.txt" and "A.txt", stay in the order they came in.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, DriveEntry>> sorted;
    sorted.reserve(candidates.size());
    for (const auto& [key, at] : keys) sorted.push_back(std::move(candidates[at]));
    candidates = std::move(sorted);
}

// The extension as path functions split it: the text after the last "." of
// the last component; a component's leading dot begins no extension.
std::pair<std::string, std::string> splitExtension(const std::string& path) {
    // "Trip/clip.mov" splits into "Trip/clip" and "mov". In "a.b/c" the dot lies before the last
    // component, in ".env" it begins it, and in "name." nothing follows it: all three come back
    // whole with an empty extension.
    const auto slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || dot <= start || dot + 1 == path.size()) return {path, {}};
    return {path.substr(0, dot), path.substr(dot + 1)};
}

struct UUIDPairHash {
    std::size_t operator()(const std::pair<UUID, UUID>& pair) const noexcept {
        return std::hash<UUID>()(pair.first) * 31 ^ std::hash<UUID>()(pair.second);
    }
};

}  // namespace

const char* Refusal::what() const noexcept {
    switch (case_) {
        case Case::uploading:
            return "Still uploading. Try again in a moment.";
        case Case::tooMany:
            return "Too many files for one link (2,000 at most).";
        case Case::empty:
            break;
    }
    return "Nothing to share yet.";
}

// Candidates are gathered and sorted for each picked entry, then filtered, so the order of the
// picks and the sorted order within a folder decide which of two clashing names keeps its plain
// form. The title counts all picked entries, even passed over ones: a file picked together with a
// local-only one gives "1 file", not its name.
Selection selection(const std::vector<Pick>& picks, const std::optional<std::string>& title) {
    Selection made;
    std::unordered_set<std::pair<UUID, UUID>, UUIDPairHash> shared;
    std::set<std::string> taken;
    std::size_t selectedCount = 0;
    const DriveEntry* onlySelected = nullptr;

    for (const auto& pick : picks) {
        std::unordered_map<UUID, const std::string*> pathOf;
        pathOf.reserve(pick.index.byPath.size());
        // Holds pointers to the index's own keys, valid because the picks are not changed during
        // the call. The map is made anew for each pick, as each brings its own index.
        for (const auto& [path, entry] : pick.index.byPath) pathOf[entry.fileId] = &path;

        for (const auto& picked : pick.selected) {
            ++selectedCount;
            onlySelected = &picked;
            if (passedOver(picked.state)) continue;
            std::vector<std::pair<std::string, DriveEntry>> candidates;
            if (picked.state == DriveEntry::State::folder) {
                auto found = pathOf.find(picked.fileId);
                // For "Work/2024/Trip" named "Trip" the cut is 14 - 4 = 10, so
                // "Work/2024/Trip/a.mov" is shared as "Trip/a.mov". A folder the index has no path
                // for falls back to its name; the cut is then 0 and its files keep their full
                // paths.
                const std::string& folderPath = found == pathOf.end() ? picked.name : *found->second;
                // Paths then begin with the folder's own name, wherever it lies.
                const std::size_t cut =
                    folderPath.size() >= picked.name.size() ? folderPath.size() - picked.name.size() : 0;
                for (auto& entry : pick.index.descendants(picked.fileId)) {
                    auto at = pathOf.find(entry.fileId);
                    if (at == pathOf.end()) continue;
                    const std::string& path = *at->second;
                    candidates.emplace_back(path.size() >= cut ? path.substr(cut) : path, std::move(entry));
                }
                sortLikeNames(candidates);
            } else {
                candidates.emplace_back(picked.name, picked);
            }
            for (auto& [path, entry] : candidates) {
                if (passedOver(entry.state)) continue;
                // A file picked both by itself and through its folder is shared once, under the
                // name met first. The drive is part of the key, so equal file ids in two drives
                // remain two files.
                if (!shared.insert({pick.drive.id, entry.fileId}).second) continue;
                if (entry.state == DriveEntry::State::writing || entry.state == DriveEntry::State::pending)
                    throw Refusal(Refusal::Case::uploading);
                // Anything else that has no uploaded content, such as a folder nested in the
                // picked one, adds no file.
                if (entry.state != DriveEntry::State::uploaded) continue;
                made.files.push_back({uniqueName(path, taken), std::move(entry), pick.drive});
            }
        }
    }
    if (made.files.empty()) throw Refusal(Refusal::Case::empty);
    if (made.files.size() > maxFiles) throw Refusal(Refusal::Case::tooMany);

    if (title)
        made.title = *title;
    else if (selectedCount == 1)
        made.title = onlySelected->name;
    else
        made.title = made.files.size() == 1 ? std::string("1 file") : fmt::format("{} files", made.files.size());
    return made;
}

// Names are compared in lower case but returned as written: with "trip/a.mov" taken, "Trip/A.mov"
// becomes "Trip/A 2.mov". The number goes before the extension so that the file keeps its type.
// The result is added to `taken`, so one set has to serve a whole selection.
std::string uniqueName(const std::string& path, std::set<std::string>& taken) {
    if (taken.insert(lowercased(path)).second) return path;
    const auto [stem, extension] = splitExtension(path);
    for (std::size_t n = 2;; ++n) {
        std::string candidate = fmt::format("{} {}", stem, n);
        if (!extension.empty()) candidate += "." + extension;
        if (taken.insert(lowercased(candidate)).second) return candidate;
    }
}

// Each file is listed with the key the keyring holds for its content identifier. The type is
// looked up from the entry's own name and stays unset when there is no extension or no lookup
// function.
ShareManifest manifest(const std::vector<Selection::File>& files, const PersonalKeyring& keyring,
                       const std::string& title, std::chrono::system_clock::time_point now, const TypeOf& typeOf) {
    std::vector<ShareManifest::File> listed;
    listed.reserve(files.size());
    for (const auto& file : files) {
        const UUID& content = file.entry.contentIdentifier();
        std::optional<std::string> type;
        if (auto extension = splitExtension(file.entry.name).second; !extension.empty() && typeOf)
            type = typeOf(extension);
        listed.emplace_back(file.path, file.entry.size, file.entry.chunkSize, content, keyring.key(content),
                            std::move(type));
    }
    return ShareManifest(title, now, std::move(listed));
}

MadeShare makeShare(const std::string& title, const std::vector<Selection::File>& files,
                    const std::optional<std::string>& password, ShareExpiry expiry, std::optional<std::int64_t> limit,
                    const PersonalKeyring& keyring, const Vault& vault, const TypeOf& typeOf) {
    // Whether a salt exists decides what the body says about a password, so the flag and the salt
    // cannot disagree.
    const ShareKey key = ShareKey::generate(password ? std::optional<std::string_view>(*password) : std::nullopt);
    const auto sealed = manifest(files, keyring, title, std::chrono::system_clock::now(), typeOf).seal(key);

    MadeShare made;
    made.fragment = key.fragment();
    made.body.manifest = base64Encode(sealed);
    made.body.accessHash = key.accessHash();
    made.body.password = key.salt().has_value();
    if (key.salt()) made.body.salt = base64Encode(*key.salt());
    made.body.iterations = key.iterations();
    made.body.expiresIn = static_cast<std::int64_t>(expiry);
    made.body.downloadLimit = limit;
    made.body.keys.reserve(files.size());
    // Names the stored objects by the same content identifiers, in the same order, as the
    // manifest.
    for (const auto& file : files) made.body.keys.push_back("v/" + file.entry.contentIdentifier().lowercased());

    // Keeps the title and the fragment for the owner, sealed by the vault. The text needs a name
    // of its own because the view passed below only points into it.
    const std::string box = nlohmann::json(ShareOwnerBox{title, made.fragment}).dump();
    made.body.ownerBox = base64Encode(vault.sealMetadata(
        ByteView(reinterpret_cast<const std::uint8_t*>(box.data()), box.size()), labels::shareOwner));
    return made;
}

std::string link(const std::string& url, std::string_view fragment) {
    // The address may hold no "#", since the fragment is appended after one, and no spaces or
    // control characters. The cast matters where char is signed: a byte such as 0xC3 would be
    // negative and count as a control character.
    const bool plain = std::none_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F || c == '#';
    });
    if (!plain || !TarnuAPI::isAcceptableBaseURL(url))
        throw TarnuAPI::ServiceError::unreachable("unexpected reply to /v1/shares");
    return url + "#" + std::string(fragment);
}

CreatedLink createLink(TarnuAPI& api, const MadeShare& made, std::stop_token stop) {
    nlohmann::ordered_json body = made.body;
    auto reply = api.authorized<ShareReply>("POST", "/v1/shares", nlohmann::json::parse(body.dump()), std::move(stop));
    // Composed before the share is moved into the result, because the move may leave its url
    // empty.
    std::string composed = link(reply.share.url, made.fragment);
    return {std::move(reply.share), std::move(composed)};
}

}  // namespace ShareBuilder
}  // namespace tarnu
