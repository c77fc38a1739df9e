// The team model's per-pass work on the main thread: `tick()` and the list of
// mounted team drives, with 20 teams of 200 drives each, 40 of them mounted,
// every team opened and every drive list loaded. Neither may read a file, and
// each should stay within ten times one map lookup per drive (the baseline,
// over the same maps, in the same run). Read system calls are counted from
// /proc/self/io around each loop.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Tarnu/Mounting/MounterState.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCrypto/Vault.h"
#include "support/IdleMounter.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

constexpr int teamCount = 20;
constexpr int drivesPerTeam = 200;
constexpr int mountedCount = 40;

std::int64_t readCalls() {
    std::ifstream io("/proc/self/io");
    std::string name;
    std::int64_t value = 0;
    while (io >> name >> value)
        if (name == "syscr:") return value;
    return -1;
}

// Lists the teams; nothing else is asked while no check is due.
class QuietService final : public TeamService {
  public:
    std::vector<TeamWorkspace> teams;
    std::vector<TeamWorkspace> workspaces() override { return teams; }
    [[noreturn]] static void no() { throw std::logic_error("not asked"); }
    TeamWorkspace create(const std::string&) override { no(); }
    void rename(const TeamWorkspace&, const std::string&) override { no(); }
    void deleteTeam(const TeamWorkspace&) override { no(); }
    std::vector<TeamMember> members(const TeamWorkspace&) override { no(); }
    std::vector<TeamInvite> invites(const TeamWorkspace&) override { no(); }
    SentInvite invite(const std::string&, TeamWorkspace::Role, const TeamWorkspace&, InviteKind) override { no(); }
    TeamInvite resend(const TeamInvite&, const TeamWorkspace&) override { no(); }
    void revoke(const TeamInvite&, const TeamWorkspace&) override { no(); }
    InviteInfo inviteInfo(const std::string&) override { no(); }
    TeamJoin accept(const std::string&) override { no(); }
    std::vector<TeamApproval> approvals(const TeamWorkspace&) override { no(); }
    TeamMember approve(const TeamApproval&, const TeamWorkspace&) override { no(); }
    TeamMember approveWithCode(const TeamApproval&, const std::string&, const TeamWorkspace&) override { no(); }
    void decline(const TeamApproval&, const TeamWorkspace&) override { no(); }
    void setRole(TeamWorkspace::Role, const TeamMember&, const TeamWorkspace&) override { no(); }
    void remove(const TeamMember&, const TeamWorkspace&) override { no(); }
    void leave(const TeamWorkspace&) override { no(); }
    void offerOwnership(const TeamMember&, const TeamWorkspace&) override { no(); }
    void acceptOwnership(const TeamWorkspace&) override { no(); }
    void cancelOwnership(const TeamWorkspace&) override { no(); }
    Workspace open(const TeamWorkspace&) override { no(); }
};

struct Setup {
    fs::path folder;
    std::unique_ptr<test::IdleMounter> mounter;
    std::shared_ptr<QuietService> service = std::make_shared<QuietService>();
    std::unique_ptr<TeamsModel> model;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);

    Setup() {
        folder = fs::temp_directory_path() / ("tarnu-bench-teammodel-" + std::to_string(::getpid()));
        for (const char* made : {"shared", "own", "container", "source"}) fs::create_directories(folder / made);
        mounter = std::make_unique<test::IdleMounter>(folder / "source");
        for (int t = 0; t < teamCount; ++t) {
            TeamWorkspace team;
            team.id = "team-" + std::to_string(t);
            team.name = "Team " + std::to_string(t);
            service->teams.push_back(team);
        }
        TeamsModel::Places places;
        places.defaults = folder / "shared";
        places.ownDefaults = folder / "own";
        places.keychain = SharedKeychain(folder / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        model = std::make_unique<TeamsModel>(*mounter, service, std::move(places));
        model->setClock([this] { return now; });
        bool done = false;
        model->refresh([&] { done = true; });
        while (!done) QCoreApplication::processEvents();

        MounterState::DriveMountMap mounts;
        int mounted = 0;
        for (const auto& team : model->workspaces()) {
            std::vector<DriveInfo> drives{DriveInfo::main("Tarnu")};
            for (int d = 1; d < drivesPerTeam; ++d) {
                UUID id = UUID::random();
                drives.emplace_back(id, "Drive " + std::to_string(d), std::nullopt,
                                    DriveInfo::Date(std::chrono::seconds(1000 + d)));
            }
            WorkspaceDrives& list = model->drives(team);
            list.setList(DriveList(drives));
            for (int d = 0; d < 2 && mounted < mountedCount; ++d, ++mounted)
                mounts[list.scopeID(list.list()->live()[std::size_t(d) * 97])] =
                    folder / ("m" + std::to_string(mounted));
            Workspace opened = Workspace::shared(team.id, nullptr, {{1, Bytes(32, 1)}});
            model->didOpen(opened);
        }
        mounter->state().setDriveMounts(mounts);
        // The first tick starts the poll and the key check; the passes
        // measured after it have nothing due.
        model->tick();
        for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    }
    ~Setup() {
        model.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Setup& setup() {
    static Setup made;
    return made;
}

// The read calls made since `before`, less those reading /proc/self/io
// itself takes.
void reportReads(benchmark::State& state, std::int64_t before) {
    const std::int64_t after = readCalls();
    const std::int64_t own = readCalls() - after;
    state.counters["file_reads"] = double(after - before - own);
}

void Tick(benchmark::State& state) {
    auto& s = setup();
    const auto before = readCalls();
    for (auto _ : state) s.model->tick();
    reportReads(state, before);
}

void MountedTeamDrives(benchmark::State& state) {
    auto& s = setup();
    const auto before = readCalls();
    for (auto _ : state) {
        auto mounted = s.model->mountedTeamDrives();
        if (mounted.size() != std::size_t(mountedCount)) state.SkipWithError("wrong count of mounted drives");
        benchmark::DoNotOptimize(mounted);
    }
    reportReads(state, before);
}

// One lookup per drive in the same maps: the team's list, the drive's local
// id and the mounter's map of connected drives.
void OneLookupPerDrive(benchmark::State& state) {
    auto& s = setup();
    const auto& mounts = s.mounter->state().driveMounts();
    for (auto _ : state) {
        int found = 0;
        for (const auto& team : s.model->workspaces()) {
            const WorkspaceDrives& list = *s.model->teamDrives().at(team.id);
            for (const auto& drive : list.list()->drives) found += mounts.count(list.scopeID(drive)) ? 1 : 0;
        }
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(OneLookupPerDrive)->Unit(benchmark::kMicrosecond);
BENCHMARK(Tick)->Unit(benchmark::kMicrosecond);
BENCHMARK(MountedTeamDrives)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnu

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
