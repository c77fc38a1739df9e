// The member list's speed: 1,000 member rows (pickers and menus) laid out
// for the first time against 1,000 plain person lines in the same run, and a
// reload that changes one member. The signed history's list of 10,000
// entries against formatting its texts, and its scroll step.
//
//   bench_teamscreens   (QT_QPA_PLATFORM=offscreen is set for it)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Mounting/MounterState.h"
#include "Tarnu/Teams/Screens/MemberRow.h"
#include "Tarnu/Teams/Screens/TeamPane.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Trust/Screens/HistorySheet.h"
#include "support/IdleMounter.h"

namespace tarnu {
namespace {

// Also the size of the pane's member list. `BM_ReloadOneChanged` changes the member at index 500,
// so this must stay above 500.
constexpr int people = 1000;

// Laying out asks nothing of the model or the clipboard.
class NoHost final : public TeamScreensHost {
  public:
    // Returned by reference, so the empty account has to be a member of the host and not a
    // temporary.
    const std::optional<Account>& account() const override { return none; }
    SettingsPane settingsPane() const override { return SettingsPane::team; }
    void setSettingsPane(SettingsPane) override {}
    // A reference must be returned and this host has no model, so a call throws instead of adding
    // unnoticed work to a timed layout.
    TeamsModel& teamModel() override { throw std::logic_error("not asked"); }
    void openWindow(const std::string&) override {}
    Clipboard& clipboard() override { throw std::logic_error("not asked"); }
    std::optional<Account> none;
};

// The list comes out the same on each call. Member 0 is the single owner, and its id "user-0" is
// the one the benchmarks pass as the person looking at the list. Every tenth member from 0 to 990
// trusts the service, 100 in all.
std::vector<TeamMember> members() {
    std::vector<TeamMember> out;
    for (int i = 0; i < people; ++i) {
        TeamMember m;
        m.id = "user-" + std::to_string(i);
        m.email = "person" + std::to_string(i) + "@example.com";
        m.role = i == 0 ? TeamWorkspace::Role::owner : TeamWorkspace::Role::member;
        m.keyFingerprint = "A1B2 C3D4 E5F6 0718";
        m.trustsService = i % 10 == 0;
        out.push_back(std::move(m));
    }
    return out;
}

// Forces the layout at a fixed width without showing the widget. The widget must already have a
// layout installed, since `layout()` is used unchecked; the size hint is read so that its
// calculation is part of the measured work.
void layOut(QWidget& widget) {
    widget.resize(620, 100);
    widget.layout()->activate();
    benchmark::DoNotOptimize(widget.sizeHint());
}

// Returns seconds for making the lines as well as laying them out. The elapsed time is worked out
// before `column` is destroyed, so tearing down 1,000 widgets is not counted.
double plainLines(const std::vector<TeamMember>& list) {
    const auto start = std::chrono::steady_clock::now();
    QWidget column;
    // Giving the layout its parent here installs it on `column`, which `layOut` relies on. The
    // column then owns the lines added to it.
    auto* layout = new QVBoxLayout(&column);
    for (const auto& m : list) {
        PersonLine::Person p{
            QString::fromStdString(m.email), QStringLiteral("Joined Mar 4, 2025"), false, false, {}, {}, {}};
        layout->addWidget(new PersonLine(p, makeText(QStringLiteral("Member"), 13, QFont::Normal)));
    }
    layOut(column);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times the same span as `plainLines`: construction, filling and layout, but not destruction.
// Anything added inside one of the two spans and not the other would shift the ratio.
double memberRows(NoHost& host, const TeamWorkspace& ws, const std::vector<TeamMember>& list) {
    const auto start = std::chrono::steady_clock::now();
    MemberRows rows(host, {}, {});
    rows.reload(ws, list, "user-0");
    layOut(rows);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each call builds an equal value, so `PaneHost` can call it again to select the team or load its
// people and still match the team that its service lists.
TeamWorkspace team() {
    TeamWorkspace ws;
    ws.id = "t";
    ws.name = "Northwind";
    ws.role = TeamWorkspace::Role::owner;
    return ws;
}

// Manual time: the member rows; the counter "ratio" divides it by the plain
// lines' time measured in the same iteration.
void BM_FirstLayout(benchmark::State& state) {
    NoHost host;
    const auto list = members();
    const auto ws = team();
    // The ratio is taken from the sums and not averaged per iteration: rows of 30 and 50 ms
    // against lines of 10 and 10 ms give 80 / 20 = 4.
    double rowsTotal = 0, linesTotal = 0;
    for (auto _ : state) {
        // Both cases run back to back in each iteration, so a busy machine slows both sides of the
        // ratio. Only the rows' time is reported as the iteration's own.
        const double lines = plainLines(list);
        const double rows = memberRows(host, ws, list);
        rowsTotal += rows;
        linesTotal += lines;
        state.SetIterationTime(rows);
    }
    state.counters["ratio"] = rowsTotal / linesTotal;
    state.counters["lines_ms"] = 1000 * linesTotal / double(state.iterations());
}
BENCHMARK(BM_FirstLayout)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReloadOneChanged(benchmark::State& state) {
    NoHost host;
    auto list = members();
    const auto ws = team();
    MemberRows rows(host, {}, {});
    // The first fill and layout happen before the loop, which leaves only the reload of an already
    // built list to be timed.
    rows.reload(ws, list, "user-0");
    layOut(rows);
    int rebuilt = 0, flip = 0;
    for (auto _ : state) {
        // Member 500 starts as a plain member, so the first pass makes it a viewer, the second a
        // member again, and so on. Each reload thus finds exactly one difference; setting the same
        // role twice would leave it nothing to change.
        list[500].role = (flip++ % 2) ? TeamWorkspace::Role::member : TeamWorkspace::Role::viewer;
        // Keeps the last pass's count, not a sum, so the counter reads as rows rebuilt by one
        // reload.
        rebuilt = rows.reload(ws, list, "user-0");
        // Part of the timed work, so that the cost of fitting the changed row back into the column
        // is counted too.
        rows.layout()->activate();
    }
    state.counters["rebuilt"] = rebuilt;
}
BENCHMARK(BM_ReloadOneChanged)->Unit(benchmark::kMillisecond);

// The signed history sheet's list over 10,000 entries: made, shown in its
// 300-point area and painted once, against formatting the 10,000 row texts
// (line and date) alone in the same iteration; then one scroll step.
std::vector<TeamHistoryEntry> historyEntries() {
    // Runs from the highest sequence number down, so the newest entry comes first. Numbers
    // divisible by three are by "me" (3,333 of the 10,000) and the rest by "ann", which gives
    // `lineFor` both the reader's own entries and another person's.
    std::vector<TeamHistoryEntry> out;
    for (int seq = 10000; seq >= 1; --seq) {
        TeamHistoryEntry e;
        e.seq = seq;
        e.by = seq % 3 ? "ann" : "me";
        e.byEmail = e.by + "@example.com";
        e.summary = "changed the team key";
        // One minute apart by sequence number. The sum is done in int and its largest value,
        // 1741089600 + 600000 = 1741689600, still fits in 32 bits.
        e.at = Date(std::chrono::seconds(1741089600 + seq * 60));
        out.push_back(std::move(e));
    }
    return out;
}

void BM_HistoryOpen(benchmark::State& state) {
    const auto entries = historyEntries();
    const std::optional<std::string> me = "me";
    double listTotal = 0, textsTotal = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const auto& e : entries) {
            benchmark::DoNotOptimize(HistoryRow::lineFor(e, me));
            benchmark::DoNotOptimize(HistoryRow::dateFor(e.at));
        }
        const double texts = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The clock starts again here, so the text formatting above is not part of the list's
        // time.
        start = std::chrono::steady_clock::now();
        HistoryList list(entries, me);
        list.resize(416, 300);
        // Has to be set before `show()`, which then goes through the normal show steps without
        // putting a window on the screen.
        list.setAttribute(Qt::WA_DontShowOnScreen);
        list.show();
        QImage image(list.size(), QImage::Format_ARGB32_Premultiplied);
        // `show()` leaves painting to the event loop, which does not run here. Rendering into the
        // image paints at once, inside the timed span.
        list.render(&image);
        const double shown = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        textsTotal += texts;
        listTotal += shown;
        state.SetIterationTime(shown);
    }
    state.counters["ratio"] = listTotal / textsTotal;
    state.counters["texts_ms"] = 1000 * textsTotal / double(state.iterations());
}
BENCHMARK(BM_HistoryOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HistoryScrollStep(benchmark::State& state) {
    HistoryList list(historyEntries(), std::string("me"));
    list.resize(416, 300);
    list.setAttribute(Qt::WA_DontShowOnScreen);
    list.show();
    QImage image(list.size(), QImage::Format_ARGB32_Premultiplied);
    // Paints once before the loop, so work done only for the first paint stays out of the scroll
    // steps.
    list.render(&image);
    QScrollBar* bar = list.verticalScrollBar();
    int painted = 0;
    for (auto _ : state) {
        // Cleared before each repaint, so the count read afterwards belongs to a single step.
        list.delegate()->resetPainted();
        // Goes back to the top when the next step would reach the end. With a maximum of 100 and a
        // step of 20, the bar moves from 60 to 80 and then to 0. Without this it would stick at
        // the maximum and later steps would no longer scroll.
        bar->setValue(bar->value() + bar->singleStep() >= bar->maximum() ? 0 : bar->value() + bar->singleStep());
        // `repaint()` paints before it returns; `update()` would only queue the work, and no event
        // loop runs inside this loop.
        list.viewport()->repaint();
        painted = list.delegate()->paintedRows();
    }
    state.counters["rows_painted"] = painted;
}
BENCHMARK(BM_HistoryScrollStep)->Unit(benchmark::kMicrosecond);

// ---- The team pane: 1,000 members, 100 invites and 20 approvals ------------------------------------
// Its first layout against the 1,000 member rows alone in the same
// iteration ("ratio"); a refresh of the same lists ("rebuilt" counts the
// rows, lines and cards made anew: none); one scroll step of the settings
// page, painted through its 600-point viewport.

class PaneService final : public TeamService {
  public:
    // `PaneHost` fills these four lists before the model first asks for them. The getters hand out
    // copies, so each refresh sees equal contents.
    std::vector<TeamWorkspace> teams;
    std::vector<TeamMember> people;
    std::vector<TeamInvite> invited;
    std::vector<TeamApproval> waiting;
    std::vector<TeamWorkspace> workspaces() override { return teams; }
    std::vector<TeamMember> members(const TeamWorkspace&) override { return people; }
    std::vector<TeamInvite> invites(const TeamWorkspace&) override { return invited; }
    std::vector<TeamApproval> approvals(const TeamWorkspace&) override { return waiting; }
    // Being marked noreturn lets the overrides below that have a result type call it without a
    // return statement.
    [[noreturn]] static void no() { throw std::logic_error("not asked"); }
    TeamWorkspace create(const std::string&) override { no(); }
    void rename(const TeamWorkspace&, const std::string&) override { no(); }
    void deleteTeam(const TeamWorkspace&) override { no(); }
    SentInvite invite(const std::string&, TeamWorkspace::Role, const TeamWorkspace&, InviteKind) override { no(); }
    TeamInvite resend(const TeamInvite&, const TeamWorkspace&) override { no(); }
    void revoke(const TeamInvite&, const TeamWorkspace&) override { no(); }
    InviteInfo inviteInfo(const std::string&) override { no(); }
    TeamJoin accept(const std::string&) override { no(); }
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

class PaneHost final : public TeamScreensHost {
  public:
    // The order matters: the folders and mounter come first, then the service's lists, then the
    // model built on them. The model is refreshed and its people loaded before the constructor
    // ends, so a pane made on this host finds its data ready.
    PaneHost() {
        folder = std::filesystem::temp_directory_path() / ("tarnu-bench-teampane-" + std::to_string(::getpid()));
        for (const char* made : {"shared", "container", "source"}) std::filesystem::create_directories(folder / made);
        mounter = std::make_unique<test::IdleMounter>(folder / "source");
        service->teams = {team()};
        service->people = members();
        for (int i = 0; i < 100; ++i) {
            TeamInvite invite;
            invite.id = "invite-" + std::to_string(i);
            invite.email = "invited" + std::to_string(i) + "@example.com";
            // Even numbers are link invites and odd ones email invites, 50 of each.
            invite.kind = i % 2 ? InviteKind::email : InviteKind::link;
            // Far enough ahead that no invite expires while the benchmarks run.
            invite.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(100);
            service->invited.push_back(std::move(invite));
        }
        for (int i = 0; i < 20; ++i) {
            TeamApproval approval;
            approval.id = "joiner-" + std::to_string(i);
            approval.email = approval.id + "@example.com";
            approval.inviteId = "invite-e" + std::to_string(i);
            approval.publicKey = Bytes(32, 1);
            service->waiting.push_back(std::move(approval));
        }
        TeamsModel::Places places;
        places.defaults = folder / "shared";
        places.keychain = SharedKeychain(folder / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        model = std::make_unique<TeamsModel>(*mounter, service, std::move(places));
        // The same id and address as member 0, which makes the person using the pane the team's
        // owner.
        model->setMe(TeamsModel::Me{"user-0", "person0@example.com"});
        bool done = false;
        // The callback writes to a local variable, so the event loop is run until it has fired. If
        // it never fired, the constructor would not return.
        model->refresh([&] { done = true; });
        while (!done) QCoreApplication::processEvents();
        model->setSelectedWorkspace(team().id);
        // Must be cleared again, or the wait after `loadPeople` would end at once on the refresh's
        // result.
        done = false;
        model->loadPeople(team(), [&] { done = true; });
        while (!done) QCoreApplication::processEvents();
    }
    // The model goes first, because it was built on the mounter and on places inside the folder
    // deleted next. Errors from the removal are dropped, so the destructor does not throw for
    // them.
    ~PaneHost() override {
        model.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    const std::optional<Account>& account() const override { return none; }
    SettingsPane settingsPane() const override { return SettingsPane::team; }
    void setSettingsPane(SettingsPane) override {}
    TeamsModel& teamModel() override { return *model; }
    void openWindow(const std::string&) override {}
    Clipboard& clipboard() override { throw std::logic_error("not asked"); }

    std::filesystem::path folder;
    std::unique_ptr<test::IdleMounter> mounter;
    // Created before the constructor's body runs, which fills its lists straight away. The model
    // shares ownership of it.
    std::shared_ptr<PaneService> service = std::make_shared<PaneService>();
    std::unique_ptr<TeamsModel> model;
    std::optional<Account> none;
};

// Built on first use and shared by the pane benchmarks, so the lists are loaded once. Each
// benchmark asks for it before its loop, which keeps that loading out of the timings. It needs the
// `QApplication` to exist, as its constructor runs the event loop.
PaneHost& paneHost() {
    static PaneHost host;
    return host;
}

void BM_PaneFirstLayout(benchmark::State& state) {
    PaneHost& host = paneHost();
    NoHost bare;
    const auto list = members();
    const auto ws = team();
    double paneTotal = 0, rowsTotal = 0;
    for (auto _ : state) {
        // The baseline uses the bare host, so it has the rows alone, without a model. If the rows
        // take 10 ms and the pane 12, the ratio is 1.2, and the extra 0.2 is what the rest of the
        // pane costs.
        const double rows = memberRows(bare, ws, list);
        const auto start = std::chrono::steady_clock::now();
        // A new pane in each iteration, destroyed at its end, so that every measured layout is a
        // first one.
        TeamPane pane(host);
        layOut(pane);
        const double laid = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        paneTotal += laid;
        rowsTotal += rows;
        state.SetIterationTime(laid);
    }
    state.counters["ratio"] = paneTotal / rowsTotal;
    state.counters["rows_ms"] = 1000 * rowsTotal / double(state.iterations());
}
BENCHMARK(BM_PaneFirstLayout)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PaneRefreshSameLists(benchmark::State& state) {
    TeamPane pane(paneHost());
    layOut(pane);
    int rebuilt = 0;
    // Added up over all passes, unlike the member reload's counter, so a single widget rebuilt in
    // any pass shows in the result.
    for (auto _ : state) rebuilt += pane.refresh();
    state.counters["rebuilt"] = rebuilt;
}
BENCHMARK(BM_PaneRefreshSameLists)->Unit(benchmark::kMillisecond);

void BM_PaneScrollStep(benchmark::State& state) {
    QScrollArea page;
    page.setWidgetResizable(true);
    // The scroll area takes ownership of the pane and, being resizable, fits it to the viewport's
    // width.
    page.setWidget(new TeamPane(paneHost()));
    page.resize(640, 600);
    page.setAttribute(Qt::WA_DontShowOnScreen);
    page.show();
    // Lets the events left by `show()` run, so the layout and the scroll range are settled before
    // the first step.
    QCoreApplication::processEvents();
    QImage image(page.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    int step = 0;
    for (auto _ : state) {
        // Moves 40 points a step: step 1 goes to 40, step 199 to 7960 and step 200 back to 0. The
        // bar clamps a value beyond its range.
        page.verticalScrollBar()->setValue((++step % 200) * 40);
        page.viewport()->render(&image);
    }
}
BENCHMARK(BM_PaneScrollStep)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnu

int main(int argc, char** argv) {
    // Must come before the `QApplication`, which picks its platform when constructed. The final 0
    // keeps a value already set in the environment, so the benchmarks can still be run on another
    // platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The benchmarks create widgets, so this object has to exist before they run and outlive them.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
