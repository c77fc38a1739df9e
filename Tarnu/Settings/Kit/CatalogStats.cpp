/*
 * Counts what catalog.json and labels.json hold and hands the figures to a pane while it is
 * visible. Two SAX handlers walk the files as streams and find their place by nesting depth, so no
 * JSON tree is built; each gives up the whole file when a part it reads has the wrong shape.
 * CatalogStats::load joins both results with the catalogue's modification time. CatalogStatsReader
 * runs that load on a worker, gets the result back through the application's event queue, and uses
 * a generation number to drop results from a visit that has ended. The worker itself touches none
 * of the reader's counters or figures.
 */
#include "Tarnu/Settings/Kit/CatalogStats.h"

#include <QCoreApplication>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Tarnu/Store/CatalogJournal.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveLabels.h"
#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Drive/ProxyRules.h"
#include "TarnuCore/Platform/AtomicFile.h"

namespace tarnu {
namespace {

using nlohmann::json;

// When nothing could be read the reason in error is dropped, and countLabelled turns the empty
// result into 0.
std::optional<std::string> readWhole(const std::filesystem::path& path) {
    // The container's common read: a FIFO in the file's place is refused, not waited on.
    std::error_code error;
    auto bytes = readFile(path, error);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Reads catalog.json in one pass without building the document: only the
// fields the figures need, each checked as the catalogue's own decoder checks
// it (other fields are skipped unread). Anything that does not read leaves
// no entries at all, never a partial catalogue.
class CatalogReader final : public nlohmann::json_sax<json> {
  public:
    std::vector<DriveEntry> entries;
    bool failed = false;

    // The scalar callbacks all end in scalar. Booleans, floats and negative numbers share the kind
    // other, which none of the fields read here accepts.
    bool null() override { return scalar(Kind::null, {}); }
    bool boolean(bool) override { return scalar(Kind::other, {}); }
    // The parser reports negative whole numbers here and the rest as unsigned. A size of -1
    // becomes other and fails the read instead of wrapping to a huge number.
    bool number_integer(number_integer_t value) override {
        return value < 0 ? scalar(Kind::other, {}) : scalar(Kind::number, static_cast<std::uint64_t>(value));
    }
    bool number_unsigned(number_unsigned_t value) override { return scalar(Kind::number, value); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other, {}); }
    bool string(string_t& value) override {
        // Points into the parser's own string, good only during this callback; scalar uses it
        // before returning and may move the text out.
        text_ = &value;
        return scalar(Kind::text, {});
    }
    bool binary(binary_t&) override { return scalar(Kind::other, {}); }
    // A key comes before its value, so rootKey_ and field_ tell scalar and open what the next
    // value belongs to. Depth 1 is the root object, depth 3 an entry; keys elsewhere are ignored.
    bool key(string_t& name) override {
        if (depth_ == 1) rootKey_ = name;
        if (depth_ == 3) field_ = fieldOf(name);
        return true;
    }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failed = true;
        return false;
    }

    // JSON without an entries list parses well but is no catalogue. An empty list is complete and
    // gives no entries.
    bool complete() const { return !failed && sawEntries_; }

  private:
    enum class Kind { null, number, text, other };
    enum class Field { none, fileId, name, size, state, parentId };

    static Field fieldOf(const std::string& name) {
        if (name == "fileId") return Field::fileId;
        if (name == "name") return Field::name;
        if (name == "size") return Field::size;
        if (name == "state") return Field::state;
        if (name == "parentId") return Field::parentId;
        return Field::none;
    }

    // Returning false from a callback stops the parse, so the first bad value ends the read.
    bool fail() {
        failed = true;
        return false;
    }

    // The flag tells the entries list from other root values at the same depth: in {"info":
    // {"name": 1}} the name is at depth 2 with the flag off, and is skipped.
    bool inEntries() const { return depth_ >= 2 && entriesOpen_; }

    // depth_ is the number of containers open around the value: 1 is the root, 2 the entries list,
    // 3 an entry, and more is inside a field that is not read.
    bool scalar(Kind kind, std::uint64_t number) {
        if (depth_ == 0) return fail();  // the document is not an object
        if (depth_ == 1) return rootKey_ == "entries" ? fail() : true;
        if (!inEntries()) return true;
        if (depth_ == 2) return fail();  // an entry that is not an object
        if (depth_ > 3) return true;
        switch (field_) {
            case Field::none:
                return true;
            case Field::fileId: {
                auto id = kind == Kind::text ? UUID::parse(*text_) : std::nullopt;
                if (!id) return fail();
                current_.fileId = *id;
                // Each required field sets its own bit (1, 2, 4, 8) for close to check; a repeated
                // key sets the same bit again.
                have_ |= 1;
                return true;
            }
            case Field::name:
                if (kind != Kind::text) return fail();
                current_.name = std::move(*text_);
                have_ |= 2;
                return true;
            case Field::size:
                if (kind != Kind::number) return fail();
                current_.size = number;
                have_ |= 4;
                return true;
            case Field::state: {
                auto state = kind == Kind::text ? parseDriveEntryState(*text_) : std::nullopt;
                if (!state) return fail();
                current_.state = *state;
                have_ |= 8;
                return true;
            }
            case Field::parentId: {
                // A null parent equals an absent one: open has reset current_, and parentId has no
                // bit in have_ because it is optional.
                if (kind == Kind::null) return true;
                auto id = kind == Kind::text ? UUID::parse(*text_) : std::nullopt;
                if (!id) return fail();
                current_.parentId = *id;
                return true;
            }
        }
        return true;
    }

    // The tests run before depth_ grows, so they see the depth of the container around the new
    // one.
    bool open(bool array) {
        if (depth_ == 0 && array) return fail();
        if (depth_ == 1 && rootKey_ == "entries") {
            // A second entries key is refused, or its items would be added to those of the first.
            if (!array || sawEntries_) return fail();
            sawEntries_ = entriesOpen_ = true;
        } else if (inEntries() && depth_ == 2) {
            if (array) return fail();
            // The last entry was moved away and its bits are stale; without this reset its fields
            // could stand in for ones this entry lacks.
            current_ = DriveEntry{};
            have_ = 0;
            field_ = Field::none;
        } else if (inEntries() && depth_ == 3 && field_ != Field::none) {
            return fail();  // one of our fields holds a list or an object
        }
        ++depth_;
        return true;
    }

    // depth_ drops first, so 2 means an entry has just ended and 1 means the list has. An entry
    // without a size has 1 + 2 + 8 = 11 rather than 15, and fails the read.
    bool close() {
        --depth_;
        if (inEntries() && depth_ == 2) {
            if (have_ != 15) return fail();  // a required field is missing
            entries.push_back(std::move(current_));
        } else if (depth_ == 1 && entriesOpen_) {
            entriesOpen_ = false;
        }
        return true;
    }

    int depth_ = 0;
    std::string rootKey_;
    bool sawEntries_ = false, entriesOpen_ = false;
    Field field_ = Field::none;
    DriveEntry current_;
    unsigned have_ = 0;
    string_t* text_ = nullptr;
};

// catalog.json and the changes the drive's journals keep beside it: the
// files a copy made a moment ago count as waiting.
std::optional<std::vector<DriveEntry>> readEntries(const std::filesystem::path& path) {
    // CatalogFiles is opened on the folder, which loses the file name asked for, so any other name
    // is turned away here.
    if (path.filename() != "catalog.json") return std::nullopt;
    auto files = CatalogFiles::open(path.parent_path());
    if (!files) return std::nullopt;
    return files->read([](std::string_view bytes) -> std::optional<std::vector<DriveEntry>> {
        CatalogReader reader;
        // About one entry in every 300 bytes of a written catalogue.
        reader.entries.reserve(bytes.size() / 300 + 1);
        // The parse returns false both for malformed text and for a callback that gave up;
        // complete adds the case of a missing entries list.
        const bool parsed = json::sax_parse(bytes, &reader);
        if (!parsed || !reader.complete()) return std::nullopt;
        return std::move(reader.entries);
    });
}

// Counts labels.json's entries with a label or recognised text in one pass;
// a file that does not read as the labels file counts 0.
class LabelsCounter final : public nlohmann::json_sax<json> {
  public:
    // Grows as entries close, so after a failed parse it holds a partial number; countLabelled
    // returns it only once complete agrees.
    int count = 0;
    bool failed = false;

    bool null() override { return value(false, true); }
    bool boolean(bool) override { return value(false, false); }
    bool number_integer(number_integer_t) override { return value(false, false); }
    bool number_unsigned(number_unsigned_t) override { return value(false, false); }
    bool number_float(number_float_t, const string_t&) override { return value(false, false); }
    bool string(string_t& text) override {
        // value looks at this only when isText is true, so a leftover from an earlier string is
        // not consulted.
        nonEmptyText_ = !text.empty();
        return value(true, false);
    }
    bool binary(binary_t&) override { return value(false, false); }
    bool key(string_t& name) override {
        if (depth_ == 1) rootKey_ = name;
        if (depth_ == 3) field_ = name == "labels" ? Field::labels : name == "text" ? Field::text : Field::none;
        return true;
    }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failed = true;
        return false;
    }
    bool complete() const { return !failed && sawEntries_; }

  private:
    enum class Field { none, labels, text };

    bool fail() {
        failed = true;
        return false;
    }
    bool inEntries() const { return depth_ >= 2 && entriesOpen_; }

    // Depths are as in CatalogReader, except that entries is an object here and depth 4 can be
    // inside an entry's labels list.
    bool value(bool isText, bool isNull) {
        if (depth_ == 0) return fail();
        if (depth_ == 1) return rootKey_ == "entries" ? fail() : true;
        if (!inEntries()) return true;
        if (depth_ == 2) return fail();  // an entry that is not an object
        if (depth_ == 4 && inLabels_) ++labels_;
        if (depth_ != 3) return true;
        if (field_ == Field::labels) return fail();  // labels that are not a list
        if (field_ == Field::text) {
            if (!isText && !isNull) return fail();
            // A null text is accepted and counts as no text, like an empty string.
            hasText_ = isText && nonEmptyText_;
        }
        return true;
    }

    bool open(bool array) {
        if (depth_ == 0 && array) return fail();
        if (depth_ == 1 && rootKey_ == "entries") {
            if (array || sawEntries_) return fail();
            sawEntries_ = entriesOpen_ = true;
        } else if (inEntries() && depth_ == 2) {
            if (array) return fail();
            labels_ = 0;
            hasLabels_ = hasText_ = inLabels_ = false;
            field_ = Field::none;
        } else if (inEntries() && depth_ == 3) {
            if (field_ == Field::text || (field_ == Field::labels && !array)) return fail();
            // hasLabels_ lasts until the entry closes, to prove the list was there; inLabels_
            // lasts only while the list is open.
            if (field_ == Field::labels) hasLabels_ = inLabels_ = true;
        } else if (inEntries() && depth_ == 4 && inLabels_) {
            // A list or object among the labels is one item; what it holds lies at depth 5 and is
            // not counted.
            ++labels_;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (inEntries() && depth_ == 3) inLabels_ = false;
        if (inEntries() && depth_ == 2) {
            // The labels list is required but may be empty. An entry adds at most one: two labels
            // and a text count 1, an empty list with a text counts 1, an empty list alone 0.
            if (!hasLabels_) return fail();
            if (labels_ > 0 || hasText_) ++count;
        } else if (depth_ == 1 && entriesOpen_) {
            entriesOpen_ = false;
        }
        return true;
    }

    int depth_ = 0;
    std::string rootKey_;
    bool sawEntries_ = false, entriesOpen_ = false;
    Field field_ = Field::none;
    int labels_ = 0;
    bool hasLabels_ = false, hasText_ = false, inLabels_ = false, nonEmptyText_ = false;
};

int countLabelled(const std::filesystem::path& path) {
    auto bytes = readWhole(path);
    if (!bytes) return 0;
    LabelsCounter counter;
    if (!json::sax_parse(*bytes, &counter) || !counter.complete()) return 0;
    return counter.count;
}

std::optional<std::chrono::system_clock::time_point> modified(const std::filesystem::path& path) {
    std::error_code error;
    const auto time = std::filesystem::last_write_time(path, error);
    if (error) return std::nullopt;
    // The file clock may tick in a different unit from the system clock, hence the cast.
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(time));
}

}  // namespace

CatalogStats CatalogStats::load() { return load(DriveScope::main.catalogURL(), DriveLabels::url()); }

// Uploaded files of 100 and 50 bytes, the second in a proxy folder, with one pending file and one
// folder, give uploadedFiles 2, uploadedBytes 150, proxyBytes 50, pending 1 and indexed 4.
CatalogStats CatalogStats::load(const std::optional<std::filesystem::path>& catalog,
                                const std::optional<std::filesystem::path>& labels) {
    CatalogStats stats;
    if (catalog) {
        if (auto entries = readEntries(*catalog)) {
            // Indexed by id once, so each path is a walk up its parents.
            const auto lookup = DriveCatalog::lookup(*entries);
            for (const auto& entry : *entries) {
                switch (entry.state) {
                    case DriveEntry::State::uploaded: {
                        ++stats.uploadedFiles;
                        stats.uploadedBytes += entry.size;
                        auto path = DriveCatalog::path(entry, lookup);
                        // A file whose path cannot be found still counts as uploaded, but not
                        // towards proxyBytes.
                        if (path && ProxyRules::inProxyFolder(*path)) stats.proxyBytes += entry.size;
                        ++stats.indexed;
                        break;
                    }
                    case DriveEntry::State::writing:
                    case DriveEntry::State::pending:
                        ++stats.pending;
                        ++stats.indexed;
                        break;
                    case DriveEntry::State::folder:
                        ++stats.indexed;
                        break;
                    case DriveEntry::State::deleting:
                    case DriveEntry::State::localOnly:
                        break;
                }
            }
        }
        stats.updated = modified(*catalog);
    }
    // Independent of the catalogue: labels are counted even when its entries did not decode.
    if (labels) stats.labelled = countLabelled(*labels);
    return stats;
}

CatalogStatsReader::CatalogStatsReader(QObject* parent, Load load)
    : QObject(parent), load_(load ? std::move(load) : Load([] { return CatalogStats::load(); })) {}

CatalogStatsReader::~CatalogStatsReader() {
    tick_.cancel();
    // A read under way holds only copies and reaches the reader through a
    // guarded pointer, so a pane that closes mid-read does not wait for it.
    if (worker_.joinable() && outstanding_ > 0) worker_.detach();
}

// A second call while visible does nothing, so only one chain of ticks runs.
void CatalogStatsReader::appear() {
    if (visible_) return;
    visible_ = true;
    ++generation_;
    startRead(true);
    schedule();
}

// The new generation makes finished drop a read still under way; the read itself is not stopped.
void CatalogStatsReader::disappear() {
    visible_ = false;
    ++generation_;
    tick_.cancel();
}

// Each tick arms the next, so the chain ends at the first tick that finds the pane hidden.
void CatalogStatsReader::schedule() {
    tick_ = ViewClock::shared()->after(interval, this, [this] {
        if (!visible_) return;
        // A read still running when the next tick comes stands for it.
        if (outstanding_ == 0) startRead(false);
        schedule();
    });
}

void CatalogStatsReader::startRead(bool always) {
    if (worker_.joinable()) worker_.join();
    // Counts a read until finished has run, not until its thread ends, so it can reach 2 when the
    // pane leaves and returns quickly.
    ++outstanding_;
    QPointer<CatalogStatsReader> self(this);
    const std::uint64_t generation = generation_;
    worker_ = std::jthread([self, load = load_, always, generation] {
        CatalogStats stats = load();
        // Posted to the application object because the reader may be gone by then; self is tested
        // when the posted call runs.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, stats = std::move(stats), always, generation] {
                if (self) self->finished(stats, always, generation);
            },
            Qt::QueuedConnection);
    });
}

void CatalogStatsReader::finished(CatalogStats stats, bool always, std::uint64_t generation) {
    // Both counters move before any early return, because a dropped read has ended too; otherwise
    // reading() would stay true and ticks would start no more reads.
    --outstanding_;
    ++completed_;
    // If appear made the generation 1 and disappear made it 2, a read started under 1 stops here.
    if (generation != generation_) return;
    if (!always && stats == stats_) return;
    // Stored before the signal, so a slot that calls stats() sees the new figures.
    stats_ = std::move(stats);
    emit statsChanged();
}

}  // namespace tarnu
