// The member list's speed: 1,000 member rows (pickers and menus) laid out
// for the first time against 1,000 plain person lines in the same run, and a
// reload that changes one member.
//
//   bench_teamscreens   (QT_QPA_PLATFORM=offscreen is set for it)

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBoxLayout>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Teams/Screens/MemberRow.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/Screens/TeamViewPieces.h"

namespace tarnu {
namespace {

constexpr int people = 1000;

// Laying out asks nothing of the model or the clipboard.
class NoHost final : public TeamScreensHost {
  public:
    const std::optional<Account>& account() const override { return none; }
    SettingsPane settingsPane() const override { return SettingsPane::team; }
    void setSettingsPane(SettingsPane) override {}
    TeamsModel& teamModel() override { throw std::logic_error("not asked"); }
    void openWindow(const std::string&) override {}
    Clipboard& clipboard() override { throw std::logic_error("not asked"); }
    std::optional<Account> none;
};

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

void layOut(QWidget& widget) {
    widget.resize(620, 100);
    widget.layout()->activate();
    benchmark::DoNotOptimize(widget.sizeHint());
}

double plainLines(const std::vector<TeamMember>& list) {
    const auto start = std::chrono::steady_clock::now();
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    for (const auto& m : list) {
        PersonLine::Person p{
            QString::fromStdString(m.email), QStringLiteral("Joined Mar 4, 2025"), false, false, {}, {}, {}};
        layout->addWidget(new PersonLine(p, makeText(QStringLiteral("Member"), 13, QFont::Normal)));
    }
    layOut(column);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double memberRows(NoHost& host, const TeamWorkspace& ws, const std::vector<TeamMember>& list) {
    const auto start = std::chrono::steady_clock::now();
    MemberRows rows(host, {}, {});
    rows.reload(ws, list, "user-0");
    layOut(rows);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
    double rowsTotal = 0, linesTotal = 0;
    for (auto _ : state) {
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
    rows.reload(ws, list, "user-0");
    layOut(rows);
    int rebuilt = 0, flip = 0;
    for (auto _ : state) {
        list[500].role = (flip++ % 2) ? TeamWorkspace::Role::member : TeamWorkspace::Role::viewer;
        rebuilt = rows.reload(ws, list, "user-0");
        rows.layout()->activate();
    }
    state.counters["rebuilt"] = rebuilt;
}
BENCHMARK(BM_ReloadOneChanged)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnu

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
