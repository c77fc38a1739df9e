#include "FileSystemExtension/VolumeCatalog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

namespace {

constexpr std::string_view journalName = "catalog.journal";
// The journal of a save under way: its lines are in the catalogue being
// written, and it goes once catalog.json is.
constexpr std::string_view savingName = "catalog.journal.saving";
// A journal larger than this is not a journal of this volume's (a batch
// holds at most a few thousand lines); it is not read into memory.
constexpr std::uintmax_t largestJournal = 512ull << 20;

}  // namespace

void VolumeCatalog::replaceEntries(std::vector<DriveEntry> entries) {
    entries_ = std::move(entries);
    indexed_ = false;
}

void VolumeCatalog::reindex() const {
    index_.clear();
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].fileId, i);
    indexed_ = true;
}

const DriveEntry* VolumeCatalog::find(const UUID& fileId) const {
    if (!indexed_) reindex();
    auto found = index_.find(fileId);
    return found == index_.end() ? nullptr : &entries_[found->second];
}

DriveEntry* VolumeCatalog::find(const UUID& fileId) {
    return const_cast<DriveEntry*>(std::as_const(*this).find(fileId));
}

void VolumeCatalog::append(DriveEntry entry) {
    entries_.push_back(std::move(entry));
    if (indexed_) index_.emplace(entries_.back().fileId, entries_.size() - 1);
}

std::size_t VolumeCatalog::removeAll(const UUID& fileId) {
    auto first =
        std::find_if(entries_.begin(), entries_.end(), [&](const DriveEntry& entry) { return entry.fileId == fileId; });
    if (first == entries_.end()) return 0;
    auto from = static_cast<std::size_t>(first - entries_.begin());
    auto count = std::erase_if(entries_, [&](const DriveEntry& entry) { return entry.fileId == fileId; });
    if (!indexed_) return count;
    // The index is mended from the first removed place on rather than built
    // again, so that removing many files (rm -r) is not quadratic in the
    // drive's size. An id whose first entry lies at or after that place
    // still holds its old, larger position until its first entry is seen.
    index_.erase(fileId);
    for (auto i = from; i < entries_.size(); ++i) {
        auto found = index_.find(entries_[i].fileId);
        if (found != index_.end() && found->second >= i) found->second = i;
    }
    return count;
}

bool VolumeCatalog::save(const DriveScope& scope) {
    if (!DriveCatalog{entries_}.save(scope)) return false;
    // Everything the journals held is in catalog.json now.
    if (journal_ && journaled_ > 0 && ::ftruncate(journal_.get(), 0) == 0) journaled_ = 0;
    finishSave(scope);
    return true;
}

void VolumeCatalog::rotateJournal(const DriveScope& scope) {
    if (!journal_ || journaled_ == 0) return;
    auto location = scope.url(journalName);
    auto saving = scope.url(savingName);
    if (!location || !saving) return;
    std::error_code error;
    if (!std::filesystem::exists(*saving, error) && !error && ::rename(location->c_str(), saving->c_str()) == 0) {
        journal_.reset();
        journaled_ = 0;
        return;
    }
    // An earlier save that failed left its lines: these follow them.
    auto data = readFile(*location, error);
    if (!data) return;
    auto out = openRegular(*saving, O_WRONLY | O_CREAT | O_APPEND, 0600, error);
    if (!out) return;
    ByteView rest(*data);
    while (!rest.empty()) {
        auto written = ::write(out.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        rest = rest.subspan(static_cast<std::size_t>(written));
    }
    if (::ftruncate(journal_.get(), 0) == 0) journaled_ = 0;
}

void VolumeCatalog::finishSave(const DriveScope& scope) {
    if (auto saving = scope.url(savingName)) ::unlink(saving->c_str());
}

bool VolumeCatalog::openJournal(const DriveScope& scope) {
    if (journal_) return true;
    auto location = scope.url(journalName);
    if (!location) return false;
    std::error_code error;
    journal_ = openRegular(*location, O_WRONLY | O_CREAT | O_APPEND, 0600, error);
    return static_cast<bool>(journal_);
}

void VolumeCatalog::journal(const DriveScope& scope, const UUID& fileId) {
    if (!openJournal(scope)) return;
    nlohmann::json record;
    if (const auto* entry = find(fileId)) {
        record["put"] = *entry;
    } else {
        record["drop"] = fileId.uppercased();
    }
    std::string line;
    try {
        line = record.dump();
    } catch (const std::exception&) {
        return;
    }
    line += '\n';
    // One append per line: a crash leaves at most the last line cut short.
    std::string_view rest = line;
    while (!rest.empty()) {
        auto written = ::write(journal_.get(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ++journaled_;
}

std::size_t VolumeCatalog::replayJournal(const DriveScope& scope) {
    // The journal of a save that did not end comes first.
    auto applied = replay(scope.url(savingName)) + replay(scope.url(journalName));
    // The save that ends loading empties both, a cut-short last line included.
    if (openJournal(scope)) journaled_ = std::max<std::size_t>(applied, 1);
    return applied;
}

std::size_t VolumeCatalog::replay(const std::optional<std::filesystem::path>& location) {
    if (!location) return 0;
    std::error_code error;
    auto size = std::filesystem::file_size(*location, error);
    if (error || size == 0 || size > largestJournal) return 0;
    auto data = readFile(*location, error);
    if (!data) return 0;
    std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    std::size_t applied = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        if (end == std::string_view::npos) break;  // the last line, cut short
        auto line = text.substr(0, end);
        text.remove_prefix(end + 1);
        try {
            auto record = nlohmann::json::parse(line);
            if (auto put = record.find("put"); put != record.end()) {
                auto entry = put->get<DriveEntry>();
                if (auto* found = find(entry.fileId)) {
                    *found = std::move(entry);
                } else {
                    append(std::move(entry));
                }
            } else if (auto drop = record.find("drop"); drop != record.end() && drop->is_string()) {
                auto id = UUID::parse(drop->get<std::string>());
                if (!id) break;
                removeAll(*id);
            } else {
                break;
            }
        } catch (const std::exception&) {
            break;
        }
        ++applied;
    }
    return applied;
}

void VolumeCatalog::syncJournal() const {
    if (journal_) (void)::fdatasync(journal_.get());
}

}  // namespace tarnu
