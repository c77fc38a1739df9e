#include "FileSystemExtension/VolumeCatalog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "Tarnu/Store/CatalogJournal.h"
#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

namespace {

using CatalogJournal::journalName;
using CatalogJournal::savingName;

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
    // The journal's lines are all in the entries: set aside first, so that a
    // reader never takes the new catalog.json and those lines again.
    rotateJournal(scope);
    return CatalogJournal::replaceCatalog(scope, DriveCatalog{entries_});
}

bool VolumeCatalog::savedAs(ByteView stored) const {
    try {
        auto text = DriveCatalog{entries_}.encode();
        return text.size() == stored.size() && std::memcmp(text.data(), stored.data(), text.size()) == 0;
    } catch (const StoreError&) {
        return false;
    }
}

void VolumeCatalog::rotateJournal(const DriveScope& scope) {
    if (journaled_ == 0) return;
    if (!CatalogJournal::rotate(scope)) return;
    // Later lines go to a new journal.
    journal_.reset();
    journaled_ = 0;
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
    std::optional<std::string> line;
    if (const auto* entry = find(fileId)) {
        line = CatalogJournal::putLine(*entry);
    } else {
        line = CatalogJournal::dropLine(fileId);
    }
    if (!line) return;
    // One append per line: a crash leaves at most the last line cut short.
    std::string_view rest = *line;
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
    if (!error && size > 0) journalsHeldBytes_ = true;
    if (error || size == 0 || size > CatalogJournal::largestJournal) return 0;
    auto data = readFile(*location, error);
    if (!data) return 0;
    // The lines change the entries through the index.
    struct Indexed final : CatalogJournal::Target {
        VolumeCatalog& catalog;
        explicit Indexed(VolumeCatalog& into) : catalog(into) {}
        DriveEntry* find(const UUID& fileId) override { return catalog.find(fileId); }
        void append(DriveEntry entry) override { catalog.append(std::move(entry)); }
        void removeAll(const UUID& fileId) override { catalog.removeAll(fileId); }
    } target(*this);
    return CatalogJournal::apply(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), target);
}

void VolumeCatalog::syncJournal() const {
    if (journal_) (void)::fdatasync(journal_.get());
}

}  // namespace tarnu
