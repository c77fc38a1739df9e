/*
 * Renders the launcher's six scenes in both appearances by taking one model through a row of
 * preview states and drawing a new view of it for each. The scenes run in a fixed order and share
 * the model, so some start from what the scene before left, such as the picked rows that stand
 * when the removal is asked for. One table of name prefixes serves both the list of expected files
 * and the drawing loop, which picks its entries by number.
 */
#include "Tarnu/Launcher/LauncherScenes.h"

#include <QImage>
#include <QPainter>
#include <QVBoxLayout>
#include <memory>

#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Launcher/LauncherModel.h"
#include "Tarnu/Launcher/LauncherView.h"

namespace tarnu {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using State = DriveEntry::State;

// The launcher view on its scene's backdrop, out to the picture's edges.
class Backdrop : public QWidget {
  public:
    // The layout makes the content a child of this widget, so whoever owns the backdrop owns the
    // content too.
    Backdrop(QWidget* content, QColor color) : color_(color) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
    }

  protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color_); }

  private:
    QColor color_;
};

// The badge is kept beside the state because one state can go with different badges: the uploaded
// files below carry both cloud and local ones.
struct DemoFile {
    const char* path;
    std::uint64_t size;
    State state;
    std::optional<Badge> badge;
};

// Every name holds "Kyoto", to suit the query "kyoto" of the search scene. The ids are random for
// each call, so the caller makes the list once and uses it for both appearances.
std::vector<LauncherModel::PreviewFile> demoFiles() {
    const DemoFile table[] = {
        {"Video/Kyoto drone 8K master.mov", 52'318'447'616, State::uploaded, Badge::cloud},
        {"Travel/Kyoto 2025/Kyoto itinerary.pdf", 1'240'000, State::uploaded, Badge::local},
        {"Video/Raw footage/Kyoto night timelapse.mov", 4'810'000'000, State::uploaded, Badge::cloud},
        {"Music/Kyoto 2025/Kyoto temple stems.wav", 1'400'000'000, State::pending, Badge::uploading},
        {"Travel/Kyoto 2025", 0, State::folder, std::nullopt},
        {"Travel/Kyoto 2025/Kyoto map.jpg", 8'400'000, State::uploaded, Badge::cloud},
    };
    const auto now = Clock::now();
    std::vector<LauncherModel::PreviewFile> files;
    for (const auto& demo : table) {
        DriveEntry entry;
        entry.fileId = UUID::random();
        const std::string path = demo.path;
        // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
        // name. "Travel/Kyoto 2025" gives "Kyoto 2025".
        entry.name = path.substr(path.rfind('/') + 1);
        entry.size = demo.size;
        entry.version = 1;
        entry.state = demo.state;
        entry.created = now - std::chrono::seconds(86'400);
        entry.modified = now - std::chrono::seconds(3'600);
        entry.chunkSize = 1'048'576;
        files.push_back({{entry, path, DriveScope::main, std::string(Workspace::mainDriveName)}, demo.badge});
    }
    return files;
}

// Listed from the largest to the smallest, so the first three, which the move scene checks, are
// also the three biggest.
std::vector<Mover::Candidate> demoBigFiles(const fs::path& home) {
    const std::pair<const char*, std::uint64_t> table[] = {
        {"Movies/Wedding 2025/Wedding raw A-cam.mov", 12'400'000'000},
        {"Movies/Wedding 2025/Wedding raw B-cam.mov", 9'800'000'000},
        {"Music/Bounces/Album masters.wav", 2'100'000'000},
        {"Documents/Portfolio 2024.key", 1'300'000'000},
        {"Desktop/Old project.prproj", 640'000'000},
        {"Downloads/Screen recording.mp4", 480'000'000},
    };
    const auto modified = Clock::now() - std::chrono::seconds(2'592'000);
    std::vector<Mover::Candidate> list;
    for (const auto& [path, size] : table) list.push_back({home / path, size, modified});
    return list;
}

// The first job is 1,281,000,000 of 2,100,000,000 bytes along, or 61 percent, the second 30
// percent. Upload times count back from now, so they read 4 and 12 minutes old whenever the
// pictures are made.
LauncherUploads demoUploads(std::uint64_t cacheLimit) {
    const auto now = Clock::now();
    LauncherUploads uploads;
    uploads.jobs = {{UUID::random().uppercased(), "Coastline v3.mov", 2'100'000'000, 1'281'000'000, 6'800'000},
                    {UUID::random().uppercased(), "Score stems.wav", 1'400'000'000, 420'000'000, 6'100'000}};
    uploads.recent = {{UUID::random().uppercased(), "Kyoto drone 8K master.mov", "Video/Kyoto drone 8K master.mov",
                       52'318'447'616, now - std::chrono::seconds(240)},
                      {UUID::random().uppercased(), "Shot list.pdf", "Video/Shot list.pdf", 2'300'000,
                       now - std::chrono::seconds(720)}};
    uploads.cacheUsage = 2'100'000'000;
    uploads.cacheLimit = cacheLimit;
    return uploads;
}

// Draws the view on its backdrop and writes it whole; false when no file was written.
bool writeScene(LauncherModel& model, Appearance appearance, const fs::path& file) {
    const bool dark = appearance == Appearance::dark;
    // Never deleted here: the backdrop takes the view as its child, and the backdrop itself is
    // handed on to renderPNG.
    auto* view = new LauncherView(model, [] {});
    auto scene = std::make_unique<Backdrop>(view, dark ? QColor(0x07, 0x0B, 0x14) : QColor(0xE8, 0xEC, 0xF3));
    return renderPNG(std::move(scene), dark ? ColorScheme::dark : ColorScheme::light, file);
}

// The order matters: renderLauncherScenes uses the indexes 0 to 5 for its scenes, so a new prefix
// in the middle shifts the names of all scenes after it.
const char* const scenePrefixes[] = {"launcher-home-",           "launcher-search-", "launcher-search-picked-",
                                     "launcher-remove-confirm-", "launcher-move-",   "launcher-activity-"};

}  // namespace

std::vector<std::string> launcherSceneFiles() {
    std::vector<std::string> names;
    for (const char* appearance : {"light", "dark"})
        for (const char* prefix : scenePrefixes) names.push_back(std::string(prefix) + appearance + ".png");
    return names;
}

// When it returns, the model still shows the activity scene with the demo candidates set, and the
// application is in the dark appearance.
std::vector<std::string> renderLauncherScenes(LauncherModel& model, const fs::path& folder, std::uint64_t cacheLimit) {
    model.setPresented(true);
    const auto files = demoFiles();
    const auto bigFiles = demoBigFiles(model.mover().home());
    model.mover().setCandidates(bigFiles);
    // A folder that cannot be made is not reported here. It shows in the result instead, as
    // pictures that could not be written.
    std::error_code ignored;
    fs::create_directories(folder, ignored);

    std::vector<std::string> missing;
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        const std::string name = appearance == Appearance::dark ? "dark" : "light";
        setApplicationAppearance(appearance);
        auto draw = [&](const char* prefix) {
            const std::string file = prefix + name + ".png";
            if (!writeScene(model, appearance, folder / file)) missing.push_back(file);
        };

        // The light pass ends with demo uploads set, so they are dropped here for the dark pass to
        // start from the same state.
        model.setPreviewUploads(std::nullopt);
        model.showPreview(LauncherScreen::search(), "", {}, {});
        draw(scenePrefixes[0]);

        model.showPreview(LauncherScreen::search(), "kyoto", files, {});
        draw(scenePrefixes[1]);

        // The first call anchors the pick at the first row; the second
        // brings the pick to three rows with the third selected.
        model.clearPick();
        model.extendPick(1);
        model.extendPick(1);
        draw(scenePrefixes[2]);

        // Works on the pick left by the scene before. Without a selected row nothing is performed,
        // and the picture shows the search as it stands.
        if (auto row = model.selectedRow()) model.perform(LauncherAction::removeFromCloud, *row);
        draw(scenePrefixes[3]);

        // The question and the pick belong to the model, not to the view, so a new view alone
        // would not get rid of them.
        model.setConfirming(std::nullopt);
        model.clearPick();
        std::set<std::string> checked;
        // Checks are keyed by the full path text, the same key a click in the move screen passes
        // to toggleCheck.
        for (std::size_t i = 0; i < bigFiles.size() && i < 3; ++i) checked.insert(bigFiles[i].url.string());
        model.showPreview(LauncherScreen::of(LauncherScreen::Case::move), "", {}, checked);
        draw(scenePrefixes[4]);

        model.setPreviewUploads(demoUploads(cacheLimit));
        model.showPreview(LauncherScreen::of(LauncherScreen::Case::activity), "", {}, {});
        draw(scenePrefixes[5]);
    }
    return missing;
}

}  // namespace tarnu
