/*
 * Stands in for the app's engines with fakes that write what they were asked into one shared
 * journal, so a test can check the order of calls across engines. The mounter keeps a pretend
 * mount table: its operations change the table on a later turn of the event loop, copy it into the
 * state and then complete. AppHarness::start hands the model factories that make these fakes and
 * note where they are. A test therefore sets its hooks and switches first, calls start, and runs
 * the event loop before it looks for results.
 */
#include "AppTest.h"

#include <QTimer>
#include <cstdlib>

#include "Tarnu/Store/DriveScope.h"
#include "support/TemporaryFolder.h"
#include "support/TestApplication.h"

namespace tarnu::test {

namespace {

// One headless application for the whole run: the models need only QtCore.
// A suite that draws windows over the same fakes makes its own QApplication.
#ifndef TARNU_TEST_GUI_APPLICATION
[[maybe_unused]] ::testing::Environment* const application = addTestApplication<QCoreApplication>("TarnuAppTests");
#endif

// Completions of the fakes come later on the main thread, as real ones do.
void later(Completion done) { QTimer::singleShot(0, QCoreApplication::instance(), std::move(done)); }

}  // namespace

// The table is the truth here: a mount set in the state alone is overwritten by the next call.
// Connects, ejects and detaches end here too, so a finished connect leaves "mounter.connect" and
// then "mounter.reconcile" in the journal.
void FakeMounter::reconcileMounts() {
    journal_.push_back("mounter.reconcile");
    state_.setMountedAt(tableMain);
    state_.setDriveMounts(tableDrives);
}

void FakeMounter::connect(Completion done) {
    journal_.push_back("mounter.connect");
    // Set before the work is queued, so the caller sees the mounter busy as soon as connect
    // returns.
    if (reportsBusy) state_.setIsBusy(true);
    later([this, done] {
        // A failure shows only as the last output, since the completion carries no error. The
        // table is left alone, so a main drive that was already mounted stays mounted.
        if (connectFailure)
            state_.setLastOutput(*connectFailure);
        else
            tableMain = "/media/tarnu/Tarnu";
        reconcileMounts();
        // Cleared before done, so the completion sees the final mounts and an idle mounter.
        if (reportsBusy) state_.setIsBusy(false);
        done();
    });
}

void FakeMounter::connectDrive(const MountedDrive& drive, DriveCompletion done) {
    journal_.push_back("mounter.connect " + drive.id.lowercased());
    later([this, drive, done] {
        // The id is the key and the name makes the path: a drive named "Photos" appears at
        // /media/tarnu/Photos. connectFailure plays no part here.
        tableDrives[drive.id] = "/media/tarnu/" + drive.name;
        reconcileMounts();
        done(std::nullopt);
    });
}

void FakeMounter::eject(const UUID& drive, Completion done) {
    journal_.push_back("mounter.eject " + drive.lowercased());
    later([this, drive, done] {
        // Erasing an id that isn't in the table does nothing, and the eject still reconciles and
        // completes.
        tableDrives.erase(drive);
        reconcileMounts();
        done();
    });
}

void FakeMounter::ejectMain(Completion done) {
    journal_.push_back("mounter.eject main");
    if (reportsBusy) state_.setIsBusy(true);
    later([this, done] {
        tableMain.reset();
        reconcileMounts();
        if (reportsBusy) state_.setIsBusy(false);
        done();
    });
}

void FakeMounter::detach(const UUID& drive, Completion done) {
    journal_.push_back("mounter.detach " + drive.lowercased());
    later([this, drive, done] {
        // The main drive has its own slot in the table instead of an entry in the map, so its id
        // must be told apart first. Unlike ejectMain, this never reports busy.
        if (drive == DriveScope::main.id)
            tableMain.reset();
        else
            tableDrives.erase(drive);
        reconcileMounts();
        done();
    });
}

void FakeDrives::refresh(Completion done) {
    // The name given at construction leads the entry, as in "drives.refresh", so several of these
    // fakes can share a journal and still be told apart.
    journal_.push_back(name_ + ".refresh");
    later(std::move(done));
}

void FakeDrives::remountAtLogin(Completion done) {
    journal_.push_back(name_ + ".remountAtLogin");
    later(std::move(done));
}

void FakeTeams::setMe(const std::optional<TeamMe>& me) {
    journal_.push_back(me ? "teams.setMe " + me->id + " " + me->email : "teams.setMe none");
}

void FakeTeams::refresh(Completion done) {
    journal_.push_back("teams.refresh");
    later(std::move(done));
}

std::vector<std::string> FakeTeams::workspaceIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, drives] : workspaces) ids.push_back(id);
    return ids;
}

// The engine stays owned by workspaces; an unknown id gives null.
DrivesEngine* FakeTeams::drives(const std::string& workspaceId) {
    auto found = workspaces.find(workspaceId);
    return found == workspaces.end() ? nullptr : found->second.get();
}

void FakeTeams::remountTeamDrivesAtLogin(Completion done) {
    journal_.push_back("teams.remountTeamDrivesAtLogin");
    later(std::move(done));
}

void FakeUploader::refreshTeamDrives(const PersonalMounts& personal, const TeamMounts& team, const TeamDrives& drives,
                                     const std::set<UUID>& held) {
    journal_.push_back("uploader.refreshTeamDrives");
    // Keeps the arguments of the latest call for a test to read; each call replaces the ones
    // before. The parameters hide members of the same name, hence this->.
    this->personal = personal;
    this->team = team;
    this->teamDrives = drives;
    this->held = held;
}

namespace {

// Journal entries for the models that only tick.
class JournalCollab final : public CollabEngine {
  public:
    explicit JournalCollab(Journal& journal) : journal_(journal) {}
    void tick(Mounter&) override { journal_.push_back("collab.tick"); }

  private:
    Journal& journal_;
};
class JournalAgents final : public AgentsModel {
  public:
    explicit JournalAgents(Journal& journal) : journal_(journal) {}
    void tick() override { journal_.push_back("agents.tick"); }

  private:
    Journal& journal_;
};
class JournalProxyOffers final : public ProxyOfferWatcher {
  public:
    explicit JournalProxyOffers(Journal& journal) : journal_(journal) {}
    void start() override { journal_.push_back("proxyOffer.start"); }

  private:
    Journal& journal_;
};
class JournalFinderRequests final : public FinderRequests {
  public:
    explicit JournalFinderRequests(Journal& journal) : journal_(journal) {}
    void processRequests() override { journal_.push_back("finderRequests.process"); }

  private:
    Journal& journal_;
};
class JournalLauncher final : public LauncherControl {
  public:
    explicit JournalLauncher(Journal& journal) : journal_(journal) {}
    void hide() override { journal_.push_back("launcher.hide"); }

  private:
    Journal& journal_;
};

}  // namespace

// container is built from folder, so folder must stay declared before it in the class.
AppHarness::AppHarness() : container(folder.path()) {
    system = std::make_shared<FakeSystem>(container, container / "volume");
}

// The model must go first: now and the hooks are declared after it and would otherwise be
// destroyed while its callbacks can still refer to them.
AppHarness::~AppHarness() { model.reset(); }

AppModel& AppHarness::start(std::vector<std::string> flags) {
    AppModel::Environment environment;
    environment.arguments = {"/usr/bin/tarnu"};
    environment.arguments.insert(environment.arguments.end(), flags.begin(), flags.end());
    environment.container = container;
    environment.api = api;
    environment.system = system;
    environment.clock = &clock;
    // Read through the harness at each call, so a test can move app.now forward after start.
    environment.now = [this] { return now; };
    environment.ownDefaults = container / "own";
    // Few key-derivation rounds keep the tests quick.
    environment.vaultIterations = 1000;
    AppEngines& engines = environment.engines;
    engines.mounter = [this](QObject*) {
        auto made = std::make_unique<FakeMounter>(journal, container / "volume");
        // The model gets the ownership; the harness keeps a plain pointer, valid as long as the
        // model keeps the mounter.
        mounter = made.get();
        // Runs before the model receives the mounter, so even its first reconcile finds the table
        // the test prepared.
        if (prepareMounter) prepareMounter(*made);
        return made;
    };
    engines.uploader = [this] {
        uploader = std::make_shared<FakeUploader>(journal);
        // Copied once, when the uploader is made. A later change must go to uploader->ownKeys, not
        // to the harness.
        uploader->ownKeys = ownKeys;
        return uploader;
    };
    engines.proxyOffer = [this] { return std::make_unique<JournalProxyOffers>(journal); };
    engines.finderRequests = [this] { return std::make_unique<JournalFinderRequests>(journal); };
    engines.launcher = [this](AppModel&) { return std::make_unique<JournalLauncher>(journal); };
    engines.drives = [this](Mounter& mounter) {
        auto made = std::make_unique<FakeDrives>(journal, "drives");
        made->mounter = &mounter;
        drives = made.get();
        return made;
    };
    engines.teams = [this](Mounter& mounter, bool withService) -> std::shared_ptr<TeamsEngine> {
        // The test's own team engine.
        if (makeTeams) return makeTeams(mounter);
        // A FakeTeams that the test put here before start is kept, with its workspaces. If the
        // factory is called again it returns the same fake with withService updated, and the
        // journal tells which kind was asked for.
        if (!teams) teams = std::make_shared<FakeTeams>(journal);
        teams->withService = withService;
        journal.push_back(withService ? "teams.made with service" : "teams.made without service");
        return teams;
    };
    engines.collab = [this](TeamsEngine&, Uploader&) { return std::make_unique<JournalCollab>(journal); };
    engines.agents = [this] { return std::make_unique<JournalAgents>(journal); };
    model = std::make_unique<AppModel>(std::move(environment));
    return *model;
}

// A start past the end is cut back to the end: with three entries, since(5) is empty.
Journal AppHarness::since(std::size_t from) const {
    return Journal(journal.begin() + static_cast<std::ptrdiff_t>(std::min(from, journal.size())), journal.end());
}

// The tokens and quota are fixed, so two sessions differ only in user id, email and expiry.
TarnuAPI::Session sessionFor(const std::string& userId, std::optional<std::string> email, std::int64_t expiresAt) {
    TarnuAPI::Session session;
    session.accessToken = "access";
    session.accessTokenExpiresAt = expiresAt;
    session.refreshToken = "refresh";
    session.user.id = userId;
    session.user.email = std::move(email);
    session.user.quotaBytes = 1000;
    return session;
}

}  // namespace tarnu::test
