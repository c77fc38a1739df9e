// A split history on the trust screens of two members, one computer each,
// over the team fake and the S3 test server. Ada owns the team on this
// computer; Bo's computer is a second copy of this program with a container
// of its own. From the third change on, the service serves Bo another
// history. Both team trust sections show "Two histories" with the other's
// code as "The other one"; Ada keeps her own from the section's resolve
// sheet; once the service serves Bo Ada's history again, Bo's section offers
// the switch, Bo switches from the switch sheet, and the section lists the
// change to make again. Every step is drawn where TARNU_RENDER_OUT names a
// folder.
#include <gtest/gtest.h>

#include <QPointer>
#include <chrono>
#include <thread>

#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Trust/Screens/ForkSection.h"
#include "Tarnu/Trust/Screens/SplitSheets.h"
#include "Tarnu/Trust/Screens/TeamTrustSection.h"
#include "Tarnu/Trust/Screens/TrustSheetHost.h"
#include "Tarnu/Trust/Screens/TrustViews.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "TarnuTeamScreens/TeamScreensTest.h"
#include "TarnuTrust/RecordingTrust.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One person's screens: the team model over their own team service (so the
// trust views reach it through the engine backend), with the host the
// sections and sheets ask.
class Screens final : public TeamScreensHost {
  public:
    Screens(std::shared_ptr<TarnuTeamService> service, const fs::path& at, const std::string& id,
            const std::string& email)
        : mounter(at / "source") {
        for (const char* made : {"source", "shared", "keys"}) fs::create_directories(at / made);
        ViewClock::setShared(&clock);
        TeamsModel::Places places;
        places.defaults = at / "shared";
        places.keychain = SharedKeychain(at / "keys", std::string(SharedKeychain::fileKeysService), nullptr);
        places.clipboard = clip;
        model = std::make_unique<TeamsModel>(mounter, std::move(service), std::move(places));
        model->setMe(TeamsModel::Me{id, email});
    }
    ~Screens() override {
        drain();
        model.reset();
        ViewClock::setShared(nullptr);
    }

    // Lists the teams and reads the trust state of `team`.
    TeamWorkspace load(const std::string& team) {
        bool listed = false;
        model->refresh([&] { listed = true; });
        EXPECT_TRUE(runUntil([&] { return listed; }, slowMachine));
        TeamWorkspace found;
        for (const auto& ws : model->workspaces())
            if (ws.id == team) found = ws;
        EXPECT_EQ(found.id, team);
        bool checked = false;
        model->checkTrust(found, [&] { checked = true; });
        EXPECT_TRUE(runUntil([&] { return checked; }, slowMachine));
        drain();
        return found;
    }

    const std::optional<Account>& account() const override { return signedIn; }
    SettingsPane settingsPane() const override { return pane; }
    void setSettingsPane(SettingsPane value) override { pane = value; }
    TeamsModel& teamModel() override { return *model; }
    void openWindow(const std::string&) override {}
    Clipboard& clipboard() override { return *clip; }

    RecordingMounter mounter;
    ManualViewClock clock;
    std::shared_ptr<RecordingClipboard> clip = std::make_shared<RecordingClipboard>();
    std::unique_ptr<TeamsModel> model;
    std::optional<Account> signedIn;
    SettingsPane pane = SettingsPane::team;
};

std::unique_ptr<TeamTrustSection> topSection(Screens& screens, const TeamWorkspace& ws) {
    auto section = std::make_unique<TeamTrustSection>(screens, ws, TeamTrustPart::top);
    section->resize(560, 800);
    showOffscreen(section.get());
    return section;
}

void keep(const QImage& image, const std::string& name) {
    EXPECT_FALSE(image.isNull()) << name;
    if (const char* out = std::getenv("TARNU_RENDER_OUT"))
        image.save(QString::fromUtf8(out) + "/" + QString::fromStdString(name) + ".png");
}

// A fresh top part as the model's state draws it, light and dark.
void renderTop(Screens& screens, const TeamWorkspace& ws, const std::string& name) {
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto section = std::make_unique<TeamTrustSection>(screens, ws, TeamTrustPart::top);
        section->resize(560, 800);
        keep(renderImage(std::move(section), scheme), name + (scheme == ColorScheme::dark ? "-dark" : ""));
    }
}

// The split as the section draws it: whether "Two histories" shows, and each
// head row's code lines in order ("Yours" first, then "The other one").
struct SplitShown {
    bool histories = false;
    std::vector<std::string> codes;
    std::size_t keeps = 0;
};
SplitShown splitOf(TeamTrustSection& section) {
    SplitShown shown;
    ForkSection* fork = section.forkSection();
    if (!fork || !fork->historiesGroup()) return shown;
    shown.histories = shows(fork, "Two histories");
    // The views carry no meta-object of their own: found by their C++ type.
    for (auto* child : fork->historiesGroup()->findChildren<QWidget*>())
        if (auto* row = dynamic_cast<HeadRow*>(child)) shown.codes.push_back(row->codeLines().join(" ").toStdString());
    shown.keeps = fork->keepButtons().size();
    return shown;
}

// Bo's computer. "anchor" reads the team's history and announces its head;
// "split" opens the team's trust section and tells what its split part shows;
// "switch" opens it again, takes the offer from the switch sheet and tells
// the changes to make again.
TEST(SplitScreensComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as the other member's computer of the split screens flow";
    MemberComputer& c = *computer;
    auto say = MemberComputer::say;
    const fs::path files = std::getenv(memberVars::files) ? fs::path(std::getenv(memberVars::files)) : fs::path();
    try {
        if (c.step == "anchor") {
            const auto view = c.teams->teamLog(c.workspace());
            c.teams->announceHead(view->log, std::nullopt);
            say("head", std::to_string(view->log.head()->seq));
        } else if (c.step == "split") {
            Screens bo(c.teams, files / "screens", "user-2", "bo@example.com");
            const TeamWorkspace ws = bo.load(c.team);
            auto section = topSection(bo, ws);
            const SplitShown shown = splitOf(*section);
            say("histories", shown.histories ? "yes" : "no");
            for (std::size_t i = 0; i < shown.codes.size(); ++i) say("code" + std::to_string(i), shown.codes[i]);
            renderTop(bo, ws, "split-bo");
        } else if (c.step == "switch") {
            Screens bo(c.teams, files / "screens", "user-2", "bo@example.com");
            const TeamWorkspace ws = bo.load(c.team);
            auto section = topSection(bo, ws);
            ForkSection* fork = section->forkSection();
            say("offered", fork && fork->offerCard() && fork->switchButton() ? "yes" : "no");
            if (fork && fork->offerCard()) {
                say("offerTexts", textsOf(fork->offerCard()).join("|").toStdString());
                renderTop(bo, ws, "offer-bo");
                fork->switchButton()->click();
            }
            auto* sheet = section->sheet().open<SwitchHistorySheet>();
            say("sheet", sheet ? "yes" : "no");
            if (sheet) {
                keep(section->sheet().dialog()->grab().toImage(), "switch-sheet-bo");
                // A refused switch keeps the sheet open with the sentence; a
                // switch closes (and deletes) it.
                QPointer<SwitchHistorySheet> alive(sheet);
                sheet->switchButton()->click();
                runUntil([&] { return !section->sheet().current() || (alive && alive->frame()->error()); },
                         slowMachine);
                drain();
                say("sheetError",
                    alive && alive->frame()->error() ? alive->frame()->error()->text().toStdString() : "");
            }
            EXPECT_TRUE(
                runUntil([&] { return section->forkSection() && section->forkSection()->redoGroup(); }, slowMachine));
            drain();
            fork = section->forkSection();
            say("redo", fork && fork->redoGroup() ? textsOf(fork->redoGroup()).join("|").toStdString() : "");
            say("stillSplit", fork && fork->historiesGroup() ? "yes" : "no");
            say("stillOffered", fork && fork->offerCard() ? "yes" : "no");
            renderTop(bo, ws, "redo-bo");
        } else {
            setUpStep(c);
        }
    } catch (const std::exception& error) {
        say("failed", error.what());
    }
    MemberComputer::done();
}

class SplitScreensComputers : public MemberComputersTest {
  protected:
    Step boStep(const std::string& step, const std::string& team) {
        return {"SplitScreensComputer.Step", folder.path() / "bo", bo, step, team, &boAccount,
                folder.path() / "bo-files"};
    }
    Said runOK(const Step& step) {
        auto said = run(step);
        EXPECT_EQ(said.count("failed"), 0u) << said["failed"];
        return said;
    }
    static TeamOp::Invite invite(const std::string& id) {
        return {id, id + "@example.com", TeamRole::member, LogInviteKind::email, std::nullopt, 4'000'000'000};
    }

    const std::string bo = "b0b0b0b0-2222-4222-8222-000000000002";
    const SyncDevice adaDevice{"a0a0a0a0-1111-4111-8111-000000000001", "Desk", std::nullopt};
    nlohmann::json boAccount = fake.addAccount("user-2", "bo@example.com", std::time(nullptr));
};

TEST_F(SplitScreensComputers, BothSeeTwoHistoriesTheOwnerKeepsHersAndTheOtherSwitches) {
    auto sessions = std::make_shared<MemorySessionStore>();
    sessions->put(session.get<TarnuAPI::Session>());
    auto api = std::make_shared<TarnuAPI>(fake.baseURL(), sessions, false);
    auto ada = std::make_shared<TarnuTeamService>(
        api, std::make_shared<ServiceObjectStore>(api), testVault(), adaDevice, folder.path() / "ada-state",
        std::make_shared<MemoryAnchorKeychain>(), false, nullptr, nullptr, nullptr);
    ada->identityKey(true);
    const std::string team = ada->create("Northwind").id;
    fs::create_directories(folder.path() / "bo-files");
    runOK(boStep("setup", ""));
    addMember(team, "user-2", "bo@example.com");

    // From the third change on, the service serves Bo another history.
    const auto common = log(team);
    ASSERT_EQ(common.size(), 2u);
    auto other = common;
    other.push_back(entryAfter(common, team, memberIdentity(), invite("other")));
    append(team, memberIdentity(), invite("true"));
    {
        std::lock_guard lock(fake.mutex);
        fake.hostile[team].otherFor = {"user-2"};
        fake.hostile[team].other = other;
    }
    EXPECT_EQ(runOK(boStep("anchor", team))["head"], "3");
    {
        TeamWorkspace listed;
        for (const auto& row : api->teams())
            if (row.id == team) listed = row.workspace();
        const auto view = ada->teamLog(listed);
        ada->announceHead(view->log, std::nullopt);
    }

    // Each sees the split with the other's head as "The other one".
    Screens screens(ada, folder.path() / "ada", me, "ada@example.com");
    TeamWorkspace ws = screens.load(team);
    auto section = topSection(screens, ws);
    const SplitShown adaSplit = splitOf(*section);
    EXPECT_TRUE(adaSplit.histories);
    ASSERT_EQ(adaSplit.codes.size(), 2u);
    EXPECT_NE(adaSplit.codes[0], adaSplit.codes[1]);
    ASSERT_GE(adaSplit.keeps, 1u);
    renderTop(screens, ws, "split-ada");

    auto boSplit = runOK(boStep("split", team));
    EXPECT_EQ(boSplit["histories"], "yes");
    EXPECT_EQ(boSplit["code0"], adaSplit.codes[1]);
    EXPECT_EQ(boSplit["code1"], adaSplit.codes[0]);

    // Ada keeps her own from the resolve sheet: the owner's choice is written
    // at once and the sheet closes.
    section->forkSection()->keepButtons()[0]->click();
    auto* resolve = section->sheet().open<ResolveSheet>();
    ASSERT_TRUE(resolve);
    keep(section->sheet().dialog()->grab().toImage(), "resolve-sheet-ada");
    QPointer<ResolveSheet> alive(resolve);
    resolve->keepButton()->click();
    runUntil([&] { return !section->sheet().current() || (alive && alive->frame()->error()); }, slowMachine);
    drain();
    ASSERT_FALSE(alive) << (alive && alive->frame()->error() ? alive->frame()->error()->text().toStdString() : "");
    EXPECT_EQ(log(team).size(), 4u);

    // The service serves Bo Ada's history again. Attestations carry whole
    // seconds, and of two heads of one computer at one seq the later
    // replaces the earlier: the switch's announcement comes at least a
    // second after the one it replaces.
    std::this_thread::sleep_for(1100ms);
    {
        std::lock_guard lock(fake.mutex);
        fake.hostile[team].otherFor.erase("user-2");
    }
    auto switched = runOK(boStep("switch", team));
    EXPECT_EQ(switched["offered"], "yes");
    EXPECT_NE(switched["offerTexts"].find("Switch to it?"), std::string::npos) << switched["offerTexts"];
    EXPECT_NE(switched["offerTexts"].find("ada@example.com kept it"), std::string::npos) << switched["offerTexts"];
    EXPECT_EQ(switched["sheet"], "yes");
    EXPECT_EQ(switched["sheetError"], "");
    EXPECT_EQ(switched["redo"],
              "Changes to make again|ada@example.com invited other@example.com as a member (email)|"
              "Change 3 on the other history|Done");
    EXPECT_EQ(switched["stillSplit"], "no");
    EXPECT_EQ(switched["stillOffered"], "no");

    // With Bo on her history, Ada's section no longer shows the split (nor
    // anything else: it draws nothing).
    ws = screens.load(team);
    EXPECT_EQ(section->forkSection(), nullptr);
    EXPECT_FALSE(splitOf(*section).histories);
}

}  // namespace
}  // namespace tarnu::test
