/*
 * Stores labels and optional text per content key in one JSON file in the shared drive folder, and
 * sorts file names into photo, screenshot and video. Changes go through update(), which reads the
 * file afresh, applies the change to a copy and writes the whole file back if something differs.
 * Reading is all or nothing: a document that fails to parse gives an empty set of labels.
 */
#include "Tarnu/Store/DriveLabels.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace tarnu {

using nlohmann::json;
namespace F = StoreFields;

namespace {

// The kinds of file the platform's type system calls images, movies and
// videos, by lower-case extension.
constexpr std::array<std::string_view, 24> imageExtensions{
    "jpg",  "jpeg", "jpe", "png",  "gif", "heic", "heif", "hif", "tif", "tiff", "bmp", "webp",
    "avif", "jxl",  "ico", "icns", "svg", "psd",  "dng",  "cr2", "cr3", "nef",  "arw", "raf",
};
constexpr std::array<std::string_view, 11> movieExtensions{"mov",  "qt",  "mp4", "m4v", "avi", "mpg",
                                                           "mpeg", "3gp", "3g2", "mkv", "webm"};
// Video types that are not movie types (raw streams without a container).
constexpr std::array<std::string_view, 6> videoExtensions{"ts", "mts", "m2ts", "h264", "264", "hevc"};

// Changes A to Z alone and leaves other bytes as they are, so the result doesn't depend on the
// locale and UTF-8 names stay intact.
std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::optional<std::filesystem::path> DriveLabels::url() {
    auto folder = sharedDriveFolder();
    if (!folder) return std::nullopt;
    return *folder / "labels.json";
}

DriveLabels DriveLabels::load() {
    auto location = url();
    if (!location) return {};
    auto document = StoreFiles::readJSON(*location);
    if (!document) return {};
    try {
        return document->get<DriveLabels>();
    } catch (const std::exception&) {
        // One malformed entry is enough to end here, since from_json throws for the whole
        // document.
        return {};
    }
}

std::string DriveLabels::encode() const { return makeJSONEncoder().encode(json(*this)); }

void DriveLabels::save() const {
    auto location = url();
    if (!location) return;
    std::string data;
    try {
        data = encode();
    } catch (const StoreError&) {
        return;
    }
    // The folder may not exist before the first save.
    StoreFiles::makeFolder(location->parent_path());
    StoreFiles::writeWhole(*location, data);
}

// The change runs while the mutex is held, so it must not call update(), setEntry() or remove()
// itself: that would lock the same mutex twice.
void DriveLabels::update(const std::function<void(DriveLabels&)>& change) {
    // One lock for the process: the file is the shared state, not any object.
    static std::mutex writers;
    std::lock_guard guard(writers);
    // Loaded inside the lock, so a change another thread has just saved is the starting point and
    // isn't overwritten.
    const auto before = load();
    auto labels = before;
    change(labels);
    if (labels != before) labels.save();
}

void DriveLabels::setEntry(const std::string& key, const Entry& entry) {
    update([&](DriveLabels& labels) { labels.entries[key] = entry; });
}

// All ids go in one update, so the file is written at most once. Ids without an entry change
// nothing, and if none has one, no write follows.
void DriveLabels::remove(const std::vector<UUID>& contentIds) {
    update([&](DriveLabels& labels) {
        for (auto& id : contentIds) labels.entries.erase(key(id));
    });
}

// Works on this object in memory; the file stays as it is until the labels are saved. An empty set
// of keys removes every entry.
void DriveLabels::keep(const std::set<std::string>& keys) {
    std::erase_if(entries, [&](auto& pair) { return !keys.contains(pair.first); });
}

std::optional<DriveLabels::Kind> DriveLabels::kind(std::string_view name) {
    // Looks for the full stop in the last path component alone, so one in a folder name isn't
    // taken for an extension: "v1.mp4/notes" has no kind.
    auto last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    auto dot = last.rfind('.');
    // A name whose one full stop comes first, such as ".png", is a hidden file without an
    // extension. A name ending in a full stop passes, but its empty extension is in no list.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    auto extension = lowerASCII(last.substr(dot + 1));
    if (contains(imageExtensions, extension)) {
        auto lower = lowerASCII(name);
        if (lower.starts_with("screenshot") || lower.starts_with("screen shot") || lower.starts_with("scan"))
            return Kind::screenshot;
        return Kind::photo;
    }
    if (contains(movieExtensions, extension) || contains(videoExtensions, extension)) return Kind::video;
    return std::nullopt;
}

void to_json(json& out, const DriveLabels::Entry& entry) {
    out = json::object();
    // Written even when empty, because reading requires the field; the text is optional on both
    // sides.
    out["labels"] = entry.labels;
    if (entry.text) out["text"] = *entry.text;
}

void from_json(const json& in, DriveLabels::Entry& entry) {
    F::object(in, "a labels entry");
    auto& labels = F::required(in, "labels");
    if (!labels.is_array()) throw StoreError(StoreError::Case::dataCorrupted, "labels is not a list");
    // Filled in a local first, so a label that throws leaves the caller's entry unchanged.
    DriveLabels::Entry e;
    for (auto& label : labels) e.labels.push_back(F::text(label, "labels"));
    e.text = F::optionalValue(in, "text", F::text);
    entry = std::move(e);
}

void to_json(json& out, const DriveLabels& labels) {
    auto entries = json::object();
    for (auto& [key, entry] : labels.entries) entries[key] = entry;
    out = {{"entries", std::move(entries)}};
}

void from_json(const json& in, DriveLabels& labels) {
    F::object(in, "the labels");
    auto& entries = F::object(F::required(in, "entries"), "entries");
    DriveLabels l;
    for (auto it = entries.begin(); it != entries.end(); ++it)
        l.entries.emplace(it.key(), it.value().get<DriveLabels::Entry>());
    labels = std::move(l);
}

}  // namespace tarnu
