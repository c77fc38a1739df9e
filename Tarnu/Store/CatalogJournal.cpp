// The catalogue's journal lines, their replay, the saver's steps and the
// readers' consistent view of the drive's files.
//
// Why a reader never sees a mix the drive did not have
// ---------------------------------------------------
// The saver (the file-system program) changes the names of the drive's
// folder only in these steps, each under an exclusive flock of the folder:
//   R   rotate: catalog.journal -> catalog.journal.saving (or, when a failed
//       save left .saving, .saving+journal written as a new .saving and the
//       journal removed);
//   W+U catalog.json replaced by the batch's copy (a rename of a file
//       written and synced before the lock) and .saving removed, together.
// A save is R (when the journal holds lines), then W+U; a save at once
// (results, remote changes, the end of loading) is the same, under the
// volume lock, so no line is added between. A reader holds the shared lock
// only over its three opens, so the saver waits on it for microseconds.
// Between R and W+U, catalog.json lacks the set-aside lines and .saving
// holds them; after W+U catalog.json holds them and .saving is
// gone. Appends go to catalog.journal alone, and a journal's file is never
// cut: it is only renamed and removed; catalog.json and .saving are never
// written in place. So a file once opened keeps the content it had, but for
// the journal's later lines, which are later changes.
//
// A reader opens catalog.json (C), then .saving (S), then the journal (J).
// 1. With the shared lock held over the three opens, no step runs between
//    them: the three are the names of one moment, either (old C, S, J) or
//    (new C, -, J), never the new C beside the .saving it already holds
//    (whose lines applied again could move entries).
// 2. Without the lock, when .saving was absent at its open: the reader
//    checks afterwards that catalog.json is still the file it opened and
//    .saving still absent. Then no step ran from C's open to the check:
//    a W (the only change of catalog.json) would be seen; an R would have
//    made .saving present at the check, and its removal needs a W. With
//    no step in between, (C, -, J) is a moment's state. The open C keeps
//    its inode's number from being reused, so "the same file" is exact.
//    Cases it turns away, each seen by the check and read again:
//    - C opened, then W+U and the next R, then S and J opened: the .saving
//      read would be a later batch's, the one between missing from C;
//    - C and an absent S opened, then R, then J opened: J would be the
//      new journal, the set-aside lines in neither;
//    - C opened just before W+U: the new C differs at the check.
//    A .saving present at its open means a save under way: its W+U may
//    come between any two opens, and the reader takes the lock (1). So
//    does a reader turned away a few times in a row.
// 3. Lines added to the journal after its open are read to its end: they
//    came later, and until the next R (which ends the appends to that file)
//    the drive was C + S + those lines.
// A line cut short is the state before its change.
#include "Tarnu/Store/CatalogJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "Tarnu/Store/StoreJSON.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

namespace CatalogJournal {

namespace {

constexpr std::string_view catalogName = "catalog.json";

UniqueFd openFolder(const std::filesystem::path& folder) {
    return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd openFolder(const DriveScope& scope) {
    auto folder = scope.folder();
    if (!folder) return {};
    return openFolder(*folder);
}

// The folder's flock, released when it goes.
class FolderLock {
  public:
    FolderLock(int folder, int operation) : folder_(folder) {
        while (::flock(folder_, operation) != 0)
            if (errno != EINTR) {
                folder_ = -1;
                return;
            }
    }
    ~FolderLock() {
        if (folder_ >= 0) ::flock(folder_, LOCK_UN);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int folder_;
};

bool missing(int folder, std::string_view name) {
    struct stat info {};
    return ::fstatat(folder, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

std::optional<std::string> readAll(int fd, off_t from = 0) {
    std::string content;
    char buffer[65536];
    for (;;) {
        auto got = ::pread(fd, buffer, sizeof buffer, from);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
        from += got;
        if (content.size() > largestJournal) return std::nullopt;
    }
}

// The lines of a journal up to its last whole one.
std::string_view wholeLines(std::string_view text) {
    auto end = text.rfind('\n');
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// Entries with an index by id, for applying many lines to a large list.
class EntryList final : public Target {
  public:
    explicit EntryList(std::vector<DriveEntry>& entries) : entries_(entries), gone_(entries.size(), false) {
        for (std::size_t i = 0; i < entries_.size(); ++i) places_[entries_[i].fileId].push_back(i);
    }

    DriveEntry* find(const UUID& fileId) override {
        auto found = places_.find(fileId);
        return found == places_.end() ? nullptr : &entries_[found->second.front()];
    }
    void append(DriveEntry entry) override {
        places_[entry.fileId].push_back(entries_.size());
        entries_.push_back(std::move(entry));
        gone_.push_back(false);
    }
    void removeAll(const UUID& fileId) override {
        auto found = places_.find(fileId);
        if (found == places_.end()) return;
        for (auto place : found->second) gone_[place] = true;
        places_.erase(found);
        anyGone_ = true;
    }

    // Drops the removed entries from the list.
    void finish() {
        if (!anyGone_) return;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (!gone_[i]) {
                if (kept != i) entries_[kept] = std::move(entries_[i]);
                ++kept;
            }
        entries_.resize(kept);
    }

  private:
    std::vector<DriveEntry>& entries_;
    std::vector<bool> gone_;
    std::unordered_map<UUID, std::vector<std::size_t>> places_;
    bool anyGone_ = false;
};

}  // namespace

std::optional<std::string> putLine(const DriveEntry& entry) {
    try {
        nlohmann::json record;
        record["put"] = entry;
        return record.dump() + '\n';
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string dropLine(const UUID& fileId) { return nlohmann::json{{"drop", fileId.uppercased()}}.dump() + '\n'; }

std::size_t apply(std::string_view text, Target& target, std::size_t* consumed) {
    std::size_t applied = 0;
    const auto whole = text.size();
    if (consumed) *consumed = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        if (end == std::string_view::npos) break;  // the last line, cut short
        auto line = text.substr(0, end);
        text.remove_prefix(end + 1);
        try {
            auto record = nlohmann::json::parse(line);
            if (auto put = record.find("put"); put != record.end()) {
                auto entry = put->get<DriveEntry>();
                if (auto* found = target.find(entry.fileId)) {
                    *found = std::move(entry);
                } else {
                    target.append(std::move(entry));
                }
            } else if (auto drop = record.find("drop"); drop != record.end() && drop->is_string()) {
                auto id = UUID::parse(drop->get<std::string>());
                if (!id) break;
                target.removeAll(*id);
            } else {
                break;
            }
        } catch (const std::exception&) {
            break;
        }
        ++applied;
        if (consumed) *consumed = whole - text.size();
    }
    return applied;
}

std::size_t apply(std::string_view text, std::vector<DriveEntry>& entries, std::size_t* consumed) {
    if (consumed) *consumed = 0;
    if (text.empty()) return 0;
    EntryList list(entries);
    auto applied = apply(text, list, consumed);
    list.finish();
    return applied;
}

std::string stamp(const DriveScope& scope) {
    std::string text;
    for (auto name : {savingName, journalName}) {
        struct stat info {};
        auto location = scope.url(name);
        if (location && ::lstat(location->c_str(), &info) == 0)
            text += std::to_string(info.st_ino) + ":" + std::to_string(info.st_size);
        text += '|';
    }
    return text;
}

bool rotate(const DriveScope& scope) {
    auto folder = openFolder(scope);
    if (!folder) return false;
    FolderLock exclusive(folder.get(), LOCK_EX);
    auto journal = std::string(journalName), saving = std::string(savingName);
    if (missing(folder.get(), savingName)) {
        if (::renameat(folder.get(), journal.c_str(), folder.get(), saving.c_str()) == 0) return true;
        return errno == ENOENT;  // nothing to set aside
    }
    // A save that failed left its lines: these follow them, in a new
    // .saving that takes the old one's place in one step.
    std::error_code error;
    auto added = readFileAt(folder.get(), journalName, error);
    if (!added) return error.value() == ENOENT;
    if (added->empty()) return true;
    auto kept = readFileAt(folder.get(), savingName, error);
    if (!kept) return false;
    // A line cut short there would swallow the first one added.
    auto text = std::string(wholeLines(std::string_view(reinterpret_cast<const char*>(kept->data()), kept->size())));
    text.append(reinterpret_cast<const char*>(added->data()), added->size());
    auto bytes = ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (writeFileAtomicallyAt(folder.get(), savingName, bytes, 0600)) return false;
    (void)::unlinkat(folder.get(), journal.c_str(), 0);
    return true;
}

bool replaceCatalog(const DriveScope& scope, const DriveCatalog& catalog) {
    auto location = scope.folder();
    if (!location) return false;
    std::string data;
    try {
        data = catalog.encode();
    } catch (const StoreError&) {
        return false;
    }
    StoreFiles::makeFolder(*location);
    // Written and synced under a name of its own first, so that the lock
    // is held only for the renames.
    if (!StoreFiles::writeWhole(*location / nextCatalogName, data)) return false;
    auto folder = openFolder(scope);
    if (!folder) return false;
    {
        FolderLock exclusive(folder.get(), LOCK_EX);
        auto next = std::string(nextCatalogName), target = std::string(catalogName);
        if (::renameat(folder.get(), next.c_str(), folder.get(), target.c_str()) != 0) return false;
        (void)::unlinkat(folder.get(), std::string(savingName).c_str(), 0);
    }
    (void)::fsync(folder.get());
    return true;
}

}  // namespace CatalogJournal

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The name's file, when it is the one held (or both absent).
bool stillNames(int folder, std::string_view name, const struct stat* held) {
    struct stat now {};
    if (::fstatat(folder, std::string(name).c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT && !held;
    return held && sameFile(now, *held);
}

}  // namespace

std::optional<CatalogFiles> CatalogFiles::open(const DriveScope& scope) {
    auto folder = scope.folder();
    if (!folder) return std::nullopt;
    return open(*folder);
}

std::optional<CatalogFiles> CatalogFiles::open(const std::filesystem::path& location) {
    using namespace CatalogJournal;
    CatalogFiles files;
    files.folder_ = openFolder(location);
    if (!files.folder_) return std::nullopt;
    int folder = files.folder_.get();
    // Each open is checked as a regular file, so a FIFO cannot hold it.
    auto openOne = [&](std::string_view name, std::optional<File>& into) {
        std::error_code error;
        into.reset();
        auto fd = openRegularAt(folder, name, O_RDONLY, 0, error);
        if (!fd) return error.value() == ENOENT;
        File file{std::move(fd), {}};
        if (::fstat(file.fd.get(), &file.info) != 0) return false;
        into = std::move(file);
        return true;
    };
    // A few tries without the lock, then with it (see the top of the file).
    constexpr int triesUnlocked = 4;
    for (int attempt = 0; attempt <= triesUnlocked; ++attempt) {
        bool locked = attempt == triesUnlocked;
        std::optional<FolderLock> shared;
        if (locked) shared.emplace(folder, LOCK_SH);
        std::optional<File> catalog;
        if (!openOne("catalog.json", catalog) || !catalog) return std::nullopt;
        if (!openOne(savingName, files.saving_)) return std::nullopt;
        if (files.saving_ && !locked) {
            attempt = triesUnlocked - 1;  // a save under way: the next try takes the lock
            continue;
        }
        if (!openOne(journalName, files.journal_)) return std::nullopt;
        files.catalog_ = std::move(*catalog);
        if (locked ||
            (stillNames(folder, "catalog.json", &files.catalog_.info) && stillNames(folder, savingName, nullptr)))
            return files;
    }
    return std::nullopt;
}

std::optional<DriveCatalog> CatalogFiles::read() {
    auto entries = read([](std::string_view data) -> std::optional<std::vector<DriveEntry>> {
        auto document = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
        if (document.is_discarded()) return std::nullopt;
        try {
            return DriveCatalog::decode(document).entries;
        } catch (const StoreError&) {
            return std::nullopt;
        }
    });
    if (!entries) return std::nullopt;
    return DriveCatalog{std::move(*entries)};
}

std::optional<std::vector<DriveEntry>> CatalogFiles::read(const Decoder& decode) {
    auto text = [](const File& file) -> std::optional<std::string> {
        if (static_cast<std::uintmax_t>(file.info.st_size) > CatalogJournal::largestJournal) return std::string();
        return CatalogJournal::readAll(file.fd.get());
    };
    // catalog.json may be larger than any journal.
    std::string data;
    char buffer[65536];
    for (off_t at = 0;;) {
        auto got = ::pread(catalog_.fd.get(), buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    auto read = decode(data);
    if (!read) return std::nullopt;
    auto& entries = *read;
    journalRead_ = journalApplied_ = 0;
    if (saving_)
        if (auto lines = text(*saving_)) CatalogJournal::apply(*lines, entries);
    if (journal_)
        if (auto lines = text(*journal_)) {
            std::size_t consumed = 0;
            CatalogJournal::apply(*lines, entries, &consumed);
            journalRead_ = static_cast<off_t>(lines->size());
            journalApplied_ = static_cast<off_t>(consumed);
        }
    return read;
}

bool CatalogFiles::readMore(DriveCatalog& catalog) {
    using namespace CatalogJournal;
    int folder = folder_.get();
    struct stat now {};
    if (!journal_ || ::fstat(catalog_.fd.get(), &now) != 0 || now.st_size != catalog_.info.st_size ||
        now.st_mtim.tv_sec != catalog_.info.st_mtim.tv_sec || now.st_mtim.tv_nsec != catalog_.info.st_mtim.tv_nsec)
        return false;
    // The names as they were: no save ran since, and the file held is still
    // the journal lines are added to (the lines read after a save set it
    // aside are those it had; see the top of the file).
    if (!stillNames(folder, "catalog.json", &catalog_.info) ||
        !stillNames(folder, savingName, saving_ ? &saving_->info : nullptr) ||
        !stillNames(folder, journalName, &journal_->info))
        return false;
    if (::fstat(journal_->fd.get(), &now) != 0 || static_cast<std::uintmax_t>(now.st_size) > largestJournal)
        return false;
    auto lines = readAll(journal_->fd.get(), journalApplied_);
    if (!lines) return false;
    std::size_t consumed = 0;
    apply(*lines, catalog.entries, &consumed);
    journalRead_ = journalApplied_ + static_cast<off_t>(lines->size());
    journalApplied_ += static_cast<off_t>(consumed);
    return true;
}

bool CatalogFiles::unchanged() const {
    using namespace CatalogJournal;
    int folder = folder_.get();
    struct stat now {};
    // catalog.json is never written in place by the saver; a hand that did
    // changes its size or time.
    if (::fstat(catalog_.fd.get(), &now) != 0 || now.st_size != catalog_.info.st_size ||
        now.st_mtim.tv_sec != catalog_.info.st_mtim.tv_sec || now.st_mtim.tv_nsec != catalog_.info.st_mtim.tv_nsec)
        return false;
    if (!stillNames(folder, "catalog.json", &catalog_.info)) return false;
    if (!stillNames(folder, savingName, saving_ ? &saving_->info : nullptr)) return false;
    if (!stillNames(folder, journalName, journal_ ? &journal_->info : nullptr)) return false;
    return !journal_ || (::fstat(journal_->fd.get(), &now) == 0 && now.st_size == journalRead_);
}

}  // namespace tarnu
