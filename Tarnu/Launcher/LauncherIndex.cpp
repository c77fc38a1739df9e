/*
 * Decides which drives are indexed, tells through stamps whether anything changed, and builds the
 * search index with its lookup table. The list from sources() feeds both catalogStamp() and
 * build(), so both must be given the same one for a stamp to describe its index. Stamps cost a few
 * file status reads, while build() decodes every catalogue and therefore looks at its stop token
 * between steps. The two process-wide counters are the only mutable state kept here.
 */
#include "Tarnu/Launcher/LauncherIndex.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "Tarnu/Launcher/LauncherRows.h"
#include "Tarnu/Settings/Kit/SettingsPane.h"
#include "Tarnu/Store/CatalogJournal.h"
#include "Tarnu/Store/DriveLabels.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu::LauncherIndex {

std::vector<Source> sources(const std::vector<DriveInfo>& personal,
                            const std::map<UUID, std::filesystem::path>& mounts) {
    std::map<UUID, std::string> names;
    for (const auto& drive : personal) names[drive.id] = drive.name;  // the later one wins
    std::vector<Source> result;
    // The main drive is listed even when it is neither mounted nor in the personal list; the loop
    // over the mounts skips its id so that it never appears twice.
    auto mainName = names.find(DriveScope::main.id);
    result.push_back(
        {DriveScope::main, mainName != names.end() ? mainName->second : std::string(Workspace::mainDriveName)});
    // The text stands first in the pair because the sort compares it first. The fixed order
    // matters beyond display: catalogStamp() joins drives in the order given, so the same set of
    // drives yields the same order of lines.
    std::vector<std::pair<std::string, UUID>> others;
    for (const auto& [id, point] : mounts)
        if (id != DriveScope::main.id) others.emplace_back(id.uppercased(), id);
    std::sort(others.begin(), others.end());
    for (const auto& [text, id] : others) {
        auto named = names.find(id);
        // An unlisted drive mounted at /media/Photos is named "Photos".
        result.push_back({DriveScope{id}, named != names.end() ? named->second : mounts.at(id).filename().string()});
    }
    return result;
}

std::optional<double> modificationSeconds(const std::optional<std::filesystem::path>& file) {
    if (!file) return std::nullopt;
    // Counted before the read, so a failed one counts too; a missing path returned above and does
    // not.
    modificationReads().fetch_add(1, std::memory_order_relaxed);
    struct stat info {};
    if (::stat(file->c_str(), &info) != 0) return std::nullopt;
    // 12 s and 500000000 ns give 12.5.
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// Each line has three fields: id, modification seconds and the journal's stamp. An unreadable
// catalogue counts as time 0 and keeps its line, so its later appearance changes the stamp.
std::string catalogStamp(const std::vector<Source>& sources) {
    std::string stamp;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i) stamp += '\n';
        // fmt writes the shortest text that reads back as the same double.
        double seconds = modificationSeconds(sources[i].drive.catalogURL()).value_or(0.0);
        // A change the file-system program keeps in the drive's journal
        // moves no time of catalog.json.
        stamp +=
            fmt::format("{}|{}|{}", sources[i].drive.id.uppercased(), seconds, CatalogJournal::stamp(sources[i].drive));
    }
    return stamp;
}

// The order of the list is part of the stamp: the same drives in another order count as a change.
std::string drivesStamp(const std::vector<DriveInfo>& personal) {
    std::string stamp;
    for (std::size_t i = 0; i < personal.size(); ++i) {
        if (i) stamp += '\n';
        stamp += personal[i].id.uppercased() + "|" + personal[i].name;
    }
    return stamp;
}

namespace {

// These texts become document names, the words a search is matched against. The switch has no
// default, so a compiler that warns about switches can point out an enumerator left unnamed.
std::string commandName(LauncherCommand command) {
    switch (command) {
        case LauncherCommand::openDrive:
            return "Open Tarnu drive";
        case LauncherCommand::connect:
            return "Connect drive";
        case LauncherCommand::disconnect:
            return "Disconnect drive";
        case LauncherCommand::moveBigFiles:
            return "Move big files to Tarnu";
        case LauncherCommand::uploadActivity:
            return "Upload activity";
        case LauncherCommand::showOnboarding:
            return "Show onboarding";
        case LauncherCommand::checkForUpdates:
            return "Check for updates";
        case LauncherCommand::quit:
            return "Quit Tarnu";
    }
    return {};
}

}  // namespace

std::vector<SearchDocument> fixedDocuments(const std::vector<DriveInfo>& personal) {
    std::vector<SearchDocument> documents;
    auto add = [&](std::string id, std::string name) {
        SearchDocument document;
        document.id = std::move(id);
        document.name = std::move(name);
        document.boost = fixedBoost;
        documents.push_back(std::move(document));
    };
    // This list is written out by hand: a new command has to be added here as well as in
    // commandName() before a search can find it.
    for (auto command : {LauncherCommand::openDrive, LauncherCommand::connect, LauncherCommand::disconnect,
                         LauncherCommand::moveBigFiles, LauncherCommand::uploadActivity,
                         LauncherCommand::showOnboarding, LauncherCommand::checkForUpdates, LauncherCommand::quit})
        add("cmd:" + std::string(rawValue(command)), commandName(command));
    for (const auto& drive : personal) {
        // The prefix keeps the three documents of a drive apart from each other and from the
        // "cmd:" and "settings:" ids. A drive named Photos gives "Open drive Photos", "Eject drive
        // Photos" and "Fork drive Photos".
        auto id = drive.id.uppercased();
        add("drive:open:" + id, "Open drive " + drive.name);
        add("drive:eject:" + id, "Eject drive " + drive.name);
        add("drive:fork:" + id, "Fork drive " + drive.name);
    }
    for (auto pane : allSettingsPanes)
        add("settings:" + std::string(rawValue(pane)), std::string(title(pane)) + " settings");
    return documents;
}

// A static local is initialised once even when threads race for the first call. Relaxed counting
// is enough, since no other data is published through the number.
std::atomic<long>& modificationReads() {
    static std::atomic<long> count{0};
    return count;
}

std::atomic<long>& decodedCatalogues() {
    static std::atomic<long> count{0};
    return count;
}

std::optional<Built> build(const std::vector<Source>& sources, const std::vector<DriveInfo>& personal, StoreDate now,
                           std::stop_token stop) {
    std::vector<DriveSearch::Source> drives;
    for (const auto& source : sources) {
        if (stop.stop_requested()) return std::nullopt;
        // Counts attempts: a catalogue that fails to load is included.
        decodedCatalogues().fetch_add(1, std::memory_order_relaxed);
        auto catalog = DriveCatalog::load(source.drive);
        drives.push_back({source.drive, source.name, catalog ? std::move(*catalog) : DriveCatalog{}});
    }
    if (stop.stop_requested()) return std::nullopt;
    auto labels = DriveLabels::load();
    auto made = DriveSearch::documents(drives, labels.entries, now);
    // The decoded catalogues are dropped here, before the index is built, so that both are not
    // held in memory at once.
    drives.clear();
    auto fixed = fixedDocuments(personal);
    // Only documents gain the fixed entries; made.found does not, so a "cmd:" or "settings:" id
    // has no entry in the lookup.
    made.documents.insert(made.documents.end(), std::make_move_iterator(fixed.begin()),
                          std::make_move_iterator(fixed.end()));
    // This is the last look at the token. A stop requested later no longer interrupts, and the
    // finished index is returned.
    if (stop.stop_requested()) return std::nullopt;
    Built built;
    // Has to run before made.found is moved into the lookup below, after which there would be
    // nothing left to scan.
    built.movedFile = std::any_of(made.found.begin(), made.found.end(), [](const auto& found) {
        return found.second.entry.state == DriveEntry::State::uploaded;
    });
    // Shared and const, so a reader can keep using this index while another build makes the next.
    built.index = std::make_shared<const SearchIndex>(std::move(made.documents));
    built.lookup = std::make_shared<const Lookup>(std::move(made.found));
    return built;
}

}  // namespace tarnu::LauncherIndex
