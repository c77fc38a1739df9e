/*
 * Drives the records screens in one process, with scripted file panels and a trust backend that
 * can be told to fail and that logs its calls. The fixture installs its panels as the shared ones
 * and passes itself as the host when it builds cards, sheets and rows. A test sets a panel answer
 * or the name of a failing call, starts an action and pumps the event loop until the callback has
 * run or the widget stops working. It then reads the model's last error and records state and the
 * backend's call log. Failures and answers stay set between steps, so the order of steps within a
 * test matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Tarnu/Teams/Screens/MemberRow.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Trust/Screens/RecordsFile.h"
#include "Tarnu/Trust/Screens/RecordsViews.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuTrust/TrustTest.h"

namespace tarnu::test {
namespace {

// Stands in for both panels. The answer is kept from one call to the next, so a test that wants a
// cancelled panel must reset it first: an empty answer is the cancel.
class ScriptedPanels final : public RecordsPanels {
  public:
    std::optional<std::filesystem::path> save(const std::string& suggested, const std::string& message) override {
        asked.push_back("save " + suggested + " | " + message);
        return answer;
    }
    // The log entry puts the filter before the message, the other way round from the parameters,
    // so an entry reads "open *.tarnurecords | Choose ...".
    std::optional<std::filesystem::path> open(const std::string& message, const std::string& filter) override {
        asked.push_back("open " + filter + " | " + message);
        return answer;
    }
    std::optional<std::filesystem::path> answer;
    std::vector<std::string> asked;
};

class RecordsTest : public TrustTest {
  protected:
    // The save and restore helpers hand the panels over directly. The shared pointer is for
    // widgets such as the records card, which take only a host.
    void SetUp() override {
        TrustTest::SetUp();
        RecordsPanels::setShared(&panels);
    }
    // The panels are a member of this fixture, so the shared pointer is cleared before they are
    // destroyed; otherwise it would dangle into the next test.
    void TearDown() override {
        RecordsPanels::setShared(nullptr);
        TrustTest::TearDown();
    }
    // The wait relies on the callback running however the save ends, cancelled and failed ones
    // included. A path that skipped it would show up here as a timeout.
    void save() {
        bool done = false;
        RecordsFile::save(*model, panels, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        drain();
    }
    void restore() {
        bool done = false;
        RecordsFile::restore(*model, panels, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        drain();
    }
    // Changing the backend alone does not move the model, so the state is set first and then
    // loaded through the model. Widgets that already exist see the change as well.
    void setRecords(RecordsState state) {
        {
            // The lock is held for this block only. It is released before the load, which has to
            // read the same state from the backend.
            std::lock_guard guard(trust->lock);
            trust->records = state;
        }
        bool done = false;
        model->loadRecords([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    ScriptedPanels panels;
};

// The exported bytes land exactly, readable by the person alone; no records
// means no panel, a cancelled panel says nothing, and a failed write says so.
TEST_F(RecordsTest, SavingWritesTheExportedBytesOrSaysWhyNot) {
    // Zero bytes and values above 127 are there on purpose: a text conversion or a stop at the
    // first zero would change or shorten the file.
    const Bytes sealed = {0, 1, 2, 250, 251, 0, 9};
    trust->exported = sealed;
    const auto where = folder.path() / "My Tarnu records.tarnurecords";
    panels.answer = where;
    save();
    EXPECT_EQ(panels.asked, (std::vector<std::string>{"save My Tarnu records.tarnurecords | They're sealed with "
                                                      "your vault: only your computers can open them."}));
    std::error_code error;
    EXPECT_EQ(readFile(where, error), sealed);
    struct stat info {};
    ASSERT_EQ(::stat(where.c_str(), &info), 0);
    // The mask drops the file type bits that stat also reports, leaving the permissions: 0600 is
    // read and write for the owner and nothing for the group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_FALSE(model->lastError());

    // With no answer the panel counts as cancelled. It is still asked once, which tells this case
    // from the failed export further down.
    panels.asked.clear();
    panels.answer.reset();
    save();
    EXPECT_EQ(panels.asked.size(), 1);
    EXPECT_FALSE(model->lastError());

    // A folder that is not there (root writes into read-only ones).
    panels.answer = folder.path() / "gone" / "records.tarnurecords";
    save();
    ASSERT_TRUE(model->lastError());
    EXPECT_EQ(*model->lastError(), "Tarnu couldn't save your records there: No such file or directory.");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "gone"));

    // The export is what fails now, and no panel was asked, so the export has to come before the
    // panel: the person does not choose a place for records that cannot be made.
    panels.asked.clear();
    trust->failing = "export";
    save();
    EXPECT_TRUE(panels.asked.empty());
}

// What the person picks is restored whole; a file far too large, or one that
// cannot be read, is refused with a sentence and reaches no backend; the
// core's refusal of a foreign file shows as its own sentence.
TEST_F(RecordsTest, RestoringReadsABoundedFile) {
    const Bytes sealed(3000, 7);
    const auto good = folder.path() / "good.tarnurecords";
    ASSERT_FALSE(writeFileAtomically(good, sealed, 0600));
    const auto huge = folder.path() / "huge.tarnurecords";
    {
        // The stream closes at the end of this block, which flushes all 5 * 1024 * 1024 = 5242880
        // bytes before the restore looks at the file.
        std::ofstream out(huge, std::ios::binary);
        out << std::string(5 * 1024 * 1024, 'x');
    }
    const auto folderPicked = folder.path() / "shared";

    struct Refused {
        std::filesystem::path path;
        std::string error;
    };
    // One failure per stage: a size over the bound, a path that does not exist, and a path that
    // exists but is a directory. The system's own reason ends the last two sentences.
    for (const auto& c :
         {Refused{huge, "Tarnu couldn't open those records: the file is far larger than any records."},
          Refused{folder.path() / "missing", "Tarnu couldn't open those records: No such file or directory."},
          Refused{folderPicked, "Tarnu couldn't open those records: Is a directory."}}) {
        panels.answer = c.path;
        restore();
        EXPECT_EQ(model->lastError(), c.error);
        EXPECT_TRUE(trust->take().empty());
    }

    // Here the file itself is readable and the backend refuses it, so the message comes through
    // without the "couldn't open those records" prefix used for file errors.
    trust->failing = "restore";
    panels.answer = good;
    restore();
    EXPECT_EQ(model->lastError(), "There's no team called Zed.");
    trust->failing.reset();

    // Starting from missing makes the final ok meaningful: a successful restore must refresh the
    // model's records state without a separate load by the test.
    setRecords(RecordsState::missing);
    panels.asked.clear();
    restore();
    EXPECT_EQ(panels.asked, (std::vector<std::string>{"open *.tarnurecords | Choose the records you saved on your "
                                                      "other computer."}));
    EXPECT_EQ(trust->restored, sealed);
    EXPECT_EQ(model->records(), RecordsState::ok);
    EXPECT_FALSE(model->lastError());
}

TEST_F(RecordsTest, TheCardSaysWhatEachStateMeansAndFiltersItsError) {
    EXPECT_EQ(RecordsCard::titleFor(RecordsState::elsewhere),
              "This account already has Teams keys on another computer");
    for (auto state : {RecordsState::ok, RecordsState::notSetUp, RecordsState::missing, RecordsState::rolledBack})
        EXPECT_EQ(RecordsCard::titleFor(state), "Tarnu can't find your Teams keys for this account");
    EXPECT_TRUE(RecordsCard::detailFor(RecordsState::ok).isEmpty());
    EXPECT_TRUE(RecordsCard::detailFor(RecordsState::notSetUp).isEmpty());
    EXPECT_TRUE(RecordsCard::detailFor(RecordsState::elsewhere).startsWith("Restore from it"));

    // Each pair is an error and whether the card shows it. The two errors about absent or
    // elsewhere keys stay hidden, since the card's title already says as much; a failure to open a
    // file is shown.
    const std::vector<std::pair<std::optional<std::string>, bool>> errors = {
        {std::nullopt, false},
        {TeamsModel::message(TeamError::recordsMissing()), false},
        {TeamsModel::message(TeamError::keysOnAnotherMac()), false},
        {std::string("Tarnu couldn't open those records: Is a directory."), true},
    };
    for (const auto& [error, shown] : errors) EXPECT_EQ(RecordsCard::shownError(error).has_value(), shown);

    // The card restores through the panels; the note shows only before set-up.
    setRecords(RecordsState::missing);
    RecordsCard card(*this);
    panels.answer = folder.path() / "missing";
    card.restoreButton()->click();
    ASSERT_TRUE(runUntil([&] { return !card.working(); }));
    ASSERT_TRUE(card.errorLine());
    EXPECT_EQ(card.errorLine()->text(), "Tarnu couldn't open those records: No such file or directory.");
    // The same note is checked before and after the state changes, so it must follow the model:
    // the button is absent while records are missing and appears once they are not set up.
    TeamsSetupNote note(*this);
    EXPECT_FALSE(note.restoreButton());
    setRecords(RecordsState::notSetUp);
    EXPECT_TRUE(note.restoreButton());
}

// Trusting the service goes through its sheet and closes it once the switch
// and the people's reload worked; a refusal keeps it open with its sentence.
TEST_F(RecordsTest, TheTrustServiceSheetSwitchesAndClosesOnSuccess) {
    const TeamWorkspace ws = sampleTeam(TeamWorkspace::Role::member);
    load(ws);
    // Drops the calls logged by the load, so that the list compared at the end holds only what the
    // sheet caused.
    trust->take();
    int closed = 0;
    // An error left by another screen must not appear in a new sheet, so building the sheet is
    // expected to clear it.
    model->setLastError(std::string("From elsewhere"));
    TrustServiceSheet sheet(*this, ws, [&] { ++closed; });
    EXPECT_FALSE(model->lastError());
    EXPECT_EQ(sheet.frame()->title()->runs(),
              (TextRuns{{"Trust Tarnu's service for ", false}, {"Northwind", true}, {"?", false}}));
    trust->failing = "trustsService";
    sheet.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return !sheet.working(); }));
    EXPECT_EQ(closed, 0);
    ASSERT_TRUE(sheet.frame()->error());
    trust->failing.reset();
    sheet.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return !sheet.working(); }));
    EXPECT_EQ(closed, 1);
    // The refused press is logged as well as the one that worked, hence two equal entries.
    EXPECT_EQ(trust->take(), (std::vector<std::string>{"trustsService on t1", "trustsService on t1"}));
}

// Once trusted through the sheet, the person's own row carries the warning
// chip after the reload; turning it off needs no sheet and takes it away.
TEST_F(RecordsTest, TrustingTheServiceMarksThePersonsOwnRow) {
    const TeamWorkspace ws = sampleTeam(TeamWorkspace::Role::member);
    model->setMe(TeamsModel::Me{"me", "me@example.com"});
    {
        std::lock_guard guard(service->lock);
        service->people[ws.id] = {person("me", TeamWorkspace::Role::member), person("ann", TeamWorkspace::Role::owner)};
    }
    // Plays the service's side of the switch. It writes to index 0, which is "me" because that
    // person is listed first above, and takes the service lock itself, so it must not run while
    // that lock is held. The chip can change only if the model reloads the people afterwards.
    trust->switched = [this, id = ws.id](bool on) {
        std::lock_guard guard(service->lock);
        service->people[id][0].trustsService = on;
    };
    load(ws);
    // Builds a new row from the members listed at the time of the call, so each use sees the
    // latest reload. It needs the team loaded and "me" among its people: the lookup result is used
    // without a check.
    auto myRow = [&] {
        const auto& listed = model->members().at(ws.id);
        auto found = std::find_if(listed.begin(), listed.end(), [](const TeamMember& m) { return m.id == "me"; });
        return std::make_unique<MemberRow>(*this, ws, *found, true, MemberRow::Pick{}, MemberRow::Pick{});
    };
    EXPECT_FALSE(myRow()->trustChip());

    TrustServiceSheet sheet(*this, ws, [] {});
    sheet.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return !sheet.working(); }));
    drain();
    auto marked = myRow();
    ASSERT_TRUE(marked->trustChip());
    renderBoth([&] { return myRow(); }, "trust-service-own-row");

    bool done = false;
    model->setTrustsService(false, ws, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_FALSE(myRow()->trustChip());
}

// Each picture is made by a function that builds a new widget, so the records state and the last
// error must be set before the call.
TEST_F(RecordsTest, RendersLightAndDark) {
    const TeamWorkspace ws = sampleTeam(TeamWorkspace::Role::member);
    renderBoth([&] { return std::make_unique<TrustServiceSheet>(*this, ws, [] {}); }, "trust-service");
    renderBoth([&] { return std::make_unique<StartOverSheet>(*this, [] {}); }, "start-over");
    for (auto [state, name] : {std::pair{RecordsState::missing, "records-missing"},
                               std::pair{RecordsState::rolledBack, "records-rolled-back"},
                               std::pair{RecordsState::elsewhere, "records-elsewhere"}}) {
        setRecords(state);
        renderBoth(
            [&] {
                auto card = std::make_unique<RecordsCard>(*this);
                card->setFixedWidth(520);
                return card;
            },
            name);
    }
    // The loop above ended on the elsewhere state, so this picture shows that card with an error
    // line added.
    model->setLastError(std::string("Tarnu couldn't open those records: Is a directory."));
    renderBoth(
        [&] {
            auto card = std::make_unique<RecordsCard>(*this);
            card->setFixedWidth(520);
            return card;
        },
        "records-error");
    setRecords(RecordsState::notSetUp);
    renderBoth(
        [&] {
            auto note = std::make_unique<TeamsSetupNote>(*this);
            note->setFixedWidth(420);
            return note;
        },
        "setup-note");
}

}  // namespace
}  // namespace tarnu::test
