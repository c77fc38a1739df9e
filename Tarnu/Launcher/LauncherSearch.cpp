#include <algorithm>
#include <future>
#include <utility>

#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Store/BadgeRule.h"

// The search sources, how their matches merge, and the rows a match becomes.
namespace tarnu {

namespace {

constexpr std::size_t driveLimit = 40, applicationLimit = 8, localLimit = 40;
constexpr std::size_t mergedLimit = 40, termExtras = 8, collectionMatches = 200, countLimit = 10000;

bool isFileDocument(const std::string& id) { return id.find(':') == std::string::npos; }

std::vector<std::string> splitColons(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(':', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace

std::vector<DriveFile> LauncherModel::files(std::string_view matching, const SearchIndex& index,
                                            const std::map<std::string, DriveSearch::Found>& lookup) {
    std::vector<DriveFile> files;
    for (const auto& match : index.search(matching, collectionLimit)) {
        auto found = lookup.find(match.document.id);
        if (found == lookup.end()) continue;
        files.push_back({found->second.drive, found->second.entry.fileId});
    }
    return files;
}

std::vector<SearchMatch> LauncherModel::findMatches(const std::string& query, const Collections::Item* collection,
                                                    const SearchIndex& index, const SearchIndex& applicationIndex,
                                                    const SearchIndex& localIndex) {
    if (collection) {
        std::vector<SearchMatch> kept;
        for (auto& match : index.search(query, collectionMatches))
            if (isFileDocument(match.document.id)) kept.push_back(std::move(match));
        return kept;
    }
    // The smaller indexes are searched beside the drive index, so a keystroke
    // takes about as long as the drive index's own search.
    auto others = std::async(std::launch::async, [&] {
        return std::make_pair(applicationIndex.search(query, applicationLimit), localIndex.search(query, localLimit));
    });
    auto drive = index.search(query, driveLimit);
    auto [applications, local] = others.get();
    struct Tagged {
        const SearchMatch* match;
        int tag;
    };
    std::vector<Tagged> all;
    all.reserve(drive.size() + applications.size() + local.size());
    for (const auto& m : applications) all.push_back({&m, 0});
    for (const auto& m : drive) all.push_back({&m, 1});
    for (const auto& m : local) all.push_back({&m, 2});
    std::stable_sort(all.begin(), all.end(), [](const Tagged& a, const Tagged& b) {
        if (a.match->score != b.match->score) return a.match->score > b.match->score;
        return a.tag < b.tag;
    });
    if (all.size() > mergedLimit) all.resize(mergedLimit);
    std::vector<SearchMatch> merged;
    merged.reserve(all.size() + termExtras);
    std::set<std::string> shown;
    for (const auto& tagged : all) {
        merged.push_back(*tagged.match);
        shown.insert(tagged.match->document.id);
    }
    std::size_t extras = 0;
    for (const auto& m : drive) {
        if (extras == termExtras) break;
        if (m.terms.empty() || shown.count(m.document.id)) continue;
        merged.push_back(m);
        ++extras;
    }
    return merged;
}

std::optional<Badge> LauncherModel::state(const DriveEntry& entry) { return badge(entry, std::nullopt); }

void LauncherModel::showMatches(const std::vector<SearchMatch>& matches, const std::string& query,
                                const States& states) {
    setShowingDefaults(false);
    auto list = pageEntries(query);
    auto team = teamCommandRows(query);
    list.insert(list.end(), team.begin(), team.end());
    for (const auto& match : matches)
        if (auto built = row(match, states)) list.push_back(std::move(*built));
    setResults(std::move(list));
}

std::optional<LauncherModel::Row> LauncherModel::row(const SearchMatch& match, const States& states) const {
    const auto& id = match.document.id;
    auto starts = [&](std::string_view prefix) { return id.compare(0, prefix.size(), prefix) == 0; };
    if (starts("cmd:")) {
        auto command = launcherCommandFromRawValue(std::string_view(id).substr(4));
        if (!command) return std::nullopt;
        auto offered = availableCommands();
        if (std::find(offered.begin(), offered.end(), *command) == offered.end()) return std::nullopt;
        return commandRow(*command);
    }
    if (starts("drive:")) {
        auto pieces = splitColons(id);
        if (pieces.size() != 3) return std::nullopt;
        auto command = driveCommandFromRawValue(pieces[1]);
        if (!command) return std::nullopt;
        for (const auto& drive : host_.personalDrives().drives()) {
            if (drive.id.uppercased() != pieces[2]) continue;
            auto offered = driveCommands(drive);
            if (std::find(offered.begin(), offered.end(), *command) == offered.end()) return std::nullopt;
            return driveRow(*command, drive);
        }
        return std::nullopt;
    }
    if (starts("local:")) {
        auto found = localLookup_.find(id);
        if (found == localLookup_.end()) return std::nullopt;
        return localRow(found->second);
    }
    if (starts("app:")) {
        auto lookup = applications_->lookup();
        auto found = lookup.find(id);
        if (found == lookup.end()) return std::nullopt;
        return applicationRow(id, found->second);
    }
    if (starts("settings:")) {
        auto pane = settingsPaneFromRawValue(std::string_view(id).substr(9));
        if (!pane) return std::nullopt;
        return settingsRow(*pane);
    }
    auto found = lookup_->find(id);
    if (found == lookup_->end()) return std::nullopt;
    auto known = states.find(id);
    // Without a badge worked out on the search worker, the row shows none
    // rather than reading the chunk cache here.
    return fileRow(found->second, match.terms, known != states.end() ? known->second : std::nullopt);
}

std::vector<LauncherModel::Command> LauncherModel::availableCommands() const {
    std::vector<Command> list;
    if (previewing_ || host_.isMainMounted()) {
        list.push_back(Command::openDrive);
        list.push_back(Command::disconnect);
    } else {
        list.push_back(Command::connect);
    }
    list.push_back(Command::moveBigFiles);
    list.push_back(Command::uploadActivity);
    list.push_back(Command::showOnboarding);
    if (host_.canCheckForUpdates()) list.push_back(Command::checkForUpdates);
    list.push_back(Command::quit);
    return list;
}

std::string LauncherModel::title(Command command) const {
    switch (command) {
        case Command::openDrive:
            return "Open Tarnu drive";
        case Command::connect:
            return "Connect drive";
        case Command::disconnect:
            return "Disconnect drive";
        case Command::moveBigFiles:
            return mover_->isMoving() ? mover_->progressTitle() : "Move big files to Tarnu";
        case Command::uploadActivity:
            return "Upload activity";
        case Command::showOnboarding:
            return "Show onboarding";
        case Command::checkForUpdates:
            return "Check for updates";
        case Command::quit:
            return "Quit Tarnu";
    }
    return {};
}

LauncherModel::Row LauncherModel::commandRow(Command command) const {
    Row row;
    row.id = "cmd:" + std::string(rawValue(command));
    row.kind = Row::Kind::command;
    row.payload = command;
    row.title = title(command);
    return row;
}

std::vector<DriveCommand> LauncherModel::driveCommands(const DriveInfo& drive) const {
    std::vector<DriveCommand> list;
    if (!drive.isMain()) {
        list.push_back(DriveCommand::open);
        if (host_.personalDrives().isMounted(drive)) list.push_back(DriveCommand::eject);
    }
    list.push_back(DriveCommand::fork);
    return list;
}

LauncherModel::Row LauncherModel::driveRow(DriveCommand command, const DriveInfo& drive) const {
    Row row;
    row.id = "drive:" + std::string(rawValue(command)) + ":" + drive.id.uppercased();
    row.kind = Row::Kind::drive;
    row.payload = Row::DriveAction{command, drive};
    switch (command) {
        case DriveCommand::open:
            row.title = "Open drive " + drive.name;
            break;
        case DriveCommand::eject:
            row.title = "Eject drive " + drive.name;
            break;
        case DriveCommand::fork:
            row.title = "Fork drive " + drive.name;
            break;
    }
    return row;
}

LauncherModel::Row LauncherModel::localRow(const Mover::Candidate& candidate) const {
    Row row;
    row.id = "local:" + candidate.url.string();
    row.kind = Row::Kind::local;
    row.payload = candidate;
    row.title = candidate.url.filename().string();
    row.path = candidate.url.string();
    return row;
}

LauncherModel::Row LauncherModel::applicationRow(const std::string& id, const Applications::App& app) const {
    Row row;
    row.id = id;
    row.kind = Row::Kind::application;
    row.payload = app;
    row.title = app.name;
    row.path = app.url.string();
    return row;
}

LauncherModel::Row LauncherModel::settingsRow(SettingsPane pane) const {
    Row row;
    row.id = "settings:" + std::string(rawValue(pane));
    row.kind = Row::Kind::settings;
    row.payload = pane;
    row.title = std::string(tarnu::title(pane));
    return row;
}

LauncherModel::Row LauncherModel::fileRow(const DriveSearch::Found& found, const std::vector<std::string>& terms,
                                          std::optional<Badge> badge) const {
    Row row;
    bool main = found.drive.id == DriveScope::main.id;
    row.id =
        main ? found.entry.fileId.uppercased() : found.drive.id.uppercased() + "/" + found.entry.fileId.uppercased();
    row.kind = found.entry.state == DriveEntry::State::folder ? Row::Kind::folder : Row::Kind::file;
    row.payload = found.entry;
    row.title = found.entry.name;
    row.path = found.path;
    row.state = badge;
    if (!terms.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < terms.size(); ++i) joined += (i ? ", " : "") + terms[i];
        row.detail = mediaWord(found.entry.name) + " · " + joined;
    }
    if (!main) row.trailing = commentCountText(found.drive, found.entry.fileId);
    row.drive = found.drive;
    row.driveName = found.driveName;
    return row;
}

int LauncherModel::fileCount(const Collections::Item& item) const {
    int count = 0;
    for (const auto& match : index_->search(item.query, countLimit))
        if (isFileDocument(match.document.id)) ++count;
    return count;
}

LauncherModel::Row LauncherModel::collectionRow(const Collections::Item& item) const {
    Row row;
    row.id = "collection:" + item.id.uppercased();
    row.kind = Row::Kind::collection;
    row.payload = item;
    row.title = item.title;
    std::optional<std::string> firstLine;
    std::size_t start = 0;
    const auto& note = item.note;
    while (start <= note.size() && !firstLine) {
        auto end = note.find_first_of("\r\n", start);
        if (end == std::string::npos) end = note.size();
        if (end > start) firstLine = note.substr(start, end - start);
        start = end + 1;
    }
    row.detail = firstLine ? *firstLine : "\u201C" + item.query + "\u201D";
    int count = fileCount(item);
    row.trailing = count == 1 ? std::string("1 file") : std::to_string(count) + " files";
    return row;
}

}  // namespace tarnu
