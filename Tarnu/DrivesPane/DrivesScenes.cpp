/*
 * Renders the Drives pane, two of its sheets and the look picker to PNG files in light and dark,
 * from made-up drives. DrivesSceneModels owns a temporary folder, a host whose models are built
 * over it, and one set of demo drives that all scenes share. renderDrivesScenes sets the
 * appearance, has scene() build a fresh widget for each index and hands it to the renderer,
 * collecting the names of files that failed. The folder may fail to be made, so ready() has to be
 * checked before drives() or scene(), which dereference the host.
 */
#include "Tarnu/DrivesPane/DrivesScenes.h"

#include <QBoxLayout>
#include <QImage>
#include <cstdlib>
#include <memory>

#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/DriveAccess/Views/DriveLookPicker.h"
#include "Tarnu/DrivesPane/DriveSheets.h"
#include "Tarnu/DrivesPane/DrivesPane.h"
#include "Tarnu/DrivesPane/DrivesPaneHost.h"
#include "Tarnu/Mounter/PreviewMounter.h"
#include "Tarnu/Teams/Clipboard.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of the scenes' own, removed with them.
class SceneFolder {
  public:
    SceneFolder() {
        std::string pattern = (fs::temp_directory_path() / "tarnu-render-drives-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs a mutable buffer. On
        // failure path_ stays empty, which is how the models learn that there is no folder.
        if (char* made = ::mkdtemp(pattern.data())) path_ = made;
    }
    ~SceneFolder() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The models the scenes draw, over the scene folder only.
class SceneHost final : public DrivesPaneHost, public TeamScreensHost {
  public:
    // Members are built in the order they are declared, not in the order written here. personal_
    // and teams_ are constructed from mounter_, and personal_ from defaults_ too, so those two
    // must stay declared above them.
    explicit SceneHost(const fs::path& folder)
        : mounter_(folder / "volume"),
          defaults_(folder),
          personal_(mounter_, defaults_, std::nullopt, [](std::stop_token) { return std::optional<Workspace>(); }),
          teams_(mounter_, nullptr, places(folder)) {}

    TeamsModel& teamModel() override { return teams_; }
    TeamScreensHost& screens() override { return *this; }
    WorkspaceDrives& personalDrives() override { return personal_; }
    bool fskitEnabled() const override { return true; }
    // The rules' canChange returns true for a preview before it looks at this value, so false here
    // doesn't by itself make previewed personal drives unchangeable.
    bool personalReady() const override { return false; }
    std::uint64_t cacheUsage() const override { return 0; }
    void clearCache() override {}
    // Differs from the main drive's preview mount, /media/tarnu/Tarnu, so moveNote gives no text
    // for these two paths.
    fs::path homeMountPoint() const override { return "/nonexistent/Tarnu"; }
    std::set<UUID> proxyDrives() const override { return {}; }
    void setProxies(const UUID&, bool) override {}
    void observe(QObject*, std::function<void()>) override {}

    const std::optional<Account>& account() const override { return account_; }
    SettingsPane settingsPane() const override { return SettingsPane::drives; }
    void setSettingsPane(SettingsPane) override {}
    void openWindow(const std::string&) override {}
    Clipboard& clipboard() override { return clipboard_; }

  private:
    // Static because it runs in the constructor's initialiser list, before the host is complete.
    static TeamsModel::Places places(const fs::path& folder) {
        TeamsModel::Places places;
        places.defaults = folder;
        places.keychain = SharedKeychain(folder, std::string(SharedKeychain::fileKeysService), nullptr);
        return places;
    }

    PreviewMounter mounter_;
    SharedDefaults defaults_;
    WorkspaceDrives personal_;
    TeamsModel teams_;
    NoClipboard clipboard_;
    std::optional<Account> account_;
};

struct Demo {
    DriveInfo main, client, archive, oldEdit;
};

// The ids of the added drives are random, so a second call gives drives that don't match the
// first; the preview mounts and the list must come from the same Demo. Times count back from now:
// 259'200 s is 3 days, 1'728'000 s 20 days, 3'456'000 s 40 days and 172'800 s 2 days, the last
// well inside the 30 days a deleted drive is kept.
Demo demoDrives() {
    const auto now = std::chrono::system_clock::now();
    Demo demo{DriveInfo::main(std::string(Workspace::mainDriveName)),
              DriveInfo(UUID::random(), "Client work", DriveInfo::mainId, now - 259'200s),
              DriveInfo(UUID::random(), "Archive", std::nullopt, now - 1'728'000s),
              DriveInfo(UUID::random(), "Old edit", DriveInfo::mainId, now - 3'456'000s, now - 172'800s)};
    demo.archive.icon = "archive";
    demo.archive.color = "orange";
    return demo;
}

// The pane frame: 28 points around the view, 660 points wide, as high as
// the content.
std::unique_ptr<QWidget> paneFrame(QWidget* view) {
    auto frame = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(frame.get());
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(14);
    // Adding the view to the layout makes the frame its parent, so the frame deletes it. Of the
    // 660 points, the two margins of 28 leave 604 for the view.
    column->addWidget(view, 0, Qt::AlignTop);
    frame->setFixedWidth(660);
    return frame;
}

bool writeScene(std::unique_ptr<QWidget> view, bool dark, const fs::path& file) {
    return renderPNG(std::move(view), dark ? ColorScheme::dark : ColorScheme::light, file);
}

// The position is the scene index: entry 2 names the file for case 2 of scene(). Reordering one
// without the other would save pictures under the wrong names.
const char* const scenePrefixes[] = {"drives-", "drives-fork-", "drives-delete-", "drives-look-"};

}  // namespace

// Lists the four light files first and then the four dark ones, in the order renderDrivesScenes
// writes them.
std::vector<std::string> drivesSceneFiles() {
    std::vector<std::string> names;
    for (const char* appearance : {"light", "dark"})
        for (const char* prefix : scenePrefixes) names.push_back(std::string(prefix) + appearance + ".png");
    return names;
}

// The scratch folder is declared first and so destroyed last, after whatever was built over it.
struct DrivesSceneModels::State {
    SceneFolder scratch;
    std::unique_ptr<SceneHost> host;
    Demo demo = demoDrives();
};

DrivesSceneModels::DrivesSceneModels() : state_(std::make_unique<State>()) {
    if (state_->scratch.path().empty()) return;
    state_->host = std::make_unique<SceneHost>(state_->scratch.path());
    const Demo& demo = state_->demo;
    WorkspaceDrives& drives = state_->host->personalDrives();
    // The preview first: with it set, nothing reaches a store or the service.
    drives.setPreview(
        std::map<UUID, fs::path>{{demo.main.id, "/media/tarnu/Tarnu"}, {demo.client.id, "/media/tarnu/Client work"}});
    drives.setList(DriveList({demo.main, demo.client, demo.archive, demo.oldEdit}));
}

// The host goes before the folder it keeps its files in.
DrivesSceneModels::~DrivesSceneModels() { state_->host.reset(); }

bool DrivesSceneModels::ready() const { return state_->host != nullptr; }

WorkspaceDrives& DrivesSceneModels::drives() { return state_->host->personalDrives(); }

// Each call returns a new widget that works on this object's models, so it must be gone before
// they are. Only the pane gets a frame; the sheets and the picker are returned bare. An index
// other than 0, 1 or 2 gives the look picker.
std::unique_ptr<QWidget> DrivesSceneModels::scene(int index) {
    SceneHost& host = *state_->host;
    const Demo& demo = state_->demo;
    switch (index) {
        case 0:
            return paneFrame(new DrivesPane(host));
        case 1:
            return std::make_unique<DriveNameSheet>(
                host, DriveNaming{DrivesPaneRules::Naming::fork, &drives(), demo.client}, [] {});
        case 2:
            return std::make_unique<DeleteDriveSheet>(drives(), demo.archive, [] {});
        default:
            return std::make_unique<DriveLookPicker>(
                demo.archive, false, [](std::optional<std::string>, std::optional<std::string>) {},
                DriveLookColumns{8, 32, 8});
    }
}

// Returns the names of the files that were not written, so an empty result means success.
std::vector<std::string> renderDrivesScenes(const fs::path& folder) {
    std::error_code ignored;
    // A failure here isn't reported by itself; it shows when the files can't be written and their
    // names come back as missing.
    fs::create_directories(folder, ignored);
    DrivesSceneModels models;
    // Without a scratch folder nothing can be drawn, so all eight names are reported as missing.
    if (!models.ready()) return drivesSceneFiles();
    std::vector<std::string> missing;
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        const bool dark = appearance == Appearance::dark;
        const std::string name = dark ? "dark" : "light";
        // Set before scene() runs, so the widgets are already built under the appearance they are
        // rendered in.
        setApplicationAppearance(appearance);
        for (int index = 0; index < DrivesSceneModels::sceneCount; ++index) {
            const std::string file = scenePrefixes[index] + name + ".png";
            if (!writeScene(models.scene(index), dark, folder / file)) missing.push_back(file);
        }
    }
    return missing;
}

}  // namespace tarnu
