/*
 * Checks how a split team history is worded, laid out and acted on. The builders below make the
 * fork values. The text tests hand them straight to static functions, while the fixture tests
 * store them in the preview backend, read them into the model and build a TeamTrustSection over
 * it. From there a test clicks a button, waits with settle() and compares the recorder's lines
 * through take(), which also empties them for the next step. A finished action redraws the
 * section, so tests fetch forkSection() again instead of keeping the old pointer.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QVBoxLayout>

#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Trust/Screens/ForkSection.h"
#include "Tarnu/Trust/Screens/SplitSheets.h"
#include "Tarnu/Trust/Screens/TeamTrustSection.h"
#include "Tarnu/Trust/Screens/TrustSheetHost.h"
#include "Tarnu/Trust/Screens/TrustViews.h"
#include "TarnuTrust/RecordingTrust.h"

namespace tarnu::test {
namespace {

using Fork = TeamTrustState::Fork;

// The seed goes into both the head's bytes and its code, so two heads built from the same number
// and seed match. The option for 12 below thus keeps the very head that twoHistories() lists as
// the member's own.
Fork::Head headAt(std::int64_t seq, std::uint8_t seed) { return {LogHead{seq, Bytes{seed}}, codeOf(seed)}; }

// Seed 10 stands for the member's own history and 20 for the other, swapped for the losing side.
// The losing number is simply seq + 1: option(true, 12, ...) gives 13, whatever number the finding
// has for the other head.
Fork::Option option(bool mine, std::int64_t seq, std::optional<std::int64_t> needed, bool mayI) {
    Fork::Option made;
    made.keep = headAt(seq, mine ? 10 : 20);
    made.losing = headAt(seq + 1, mine ? 20 : 10).head;
    made.mine = mine;
    made.ownerEmail = "ann@example.com";
    made.eligible = {"bo@example.com", "cy@example.com"};
    // Empty means no number of approvals will do and the owner alone can choose, which changes
    // both the option's line and the sheet's text.
    made.needed = needed;
    made.mayI = mayI;
    return made;
}

// The asker and change 41 are fixed, so request titles all read the same and tests tell requests
// apart by id, reason and approvals.
Fork::Request request(std::string id, std::string reason, std::vector<std::string> approvals,
                      std::optional<std::int64_t> needed, bool stale, bool iApproved) {
    Fork::Request made;
    made.id = std::move(id);
    made.byEmail = "dee@example.com";
    made.keepSeq = 41;
    made.reason = std::move(reason);
    made.approvals = std::move(approvals);
    made.needed = needed;
    made.stale = stale;
    made.iApproved = iApproved;
    return made;
}

// Filled by position: question, reason, who kept it, who confirmed it, and the change where the
// histories split. That last 9 is what offerMessage() prints as "from change 9".
Fork::Offer offer(std::string reason, std::optional<std::string> confirmedBy) {
    return {"Switch to the history Northwind's admins kept?", std::move(reason), "ann@example.com",
            std::move(confirmedBy), 9};
}

// A split with both heads, both options, two requests.
Fork twoHistories() {
    Fork fork;
    // Split at change 9, with the member's history at 12 and the other at 11. The numbers differ
    // so that a swapped pair of heads would show in the texts.
    fork.finding = Fork::HistoriesDiffer{9, headAt(12, 10), headAt(11, 20)};
    // The first option may be chosen and the second may not, so one state covers both an enabled
    // and a disabled keep button.
    fork.options = {option(true, 12, 2, true), option(false, 11, std::nullopt, false)};
    // The first request has 2 of its 3 approvals and is open. The second is stale, so its approve
    // button must be disabled although the member hasn't approved it.
    fork.requests = {request("r1", "wrong laptop", {"bo@example.com", "cy@example.com"}, 3, false, false),
                     request("r2", "", {}, std::nullopt, true, false)};
    return fork;
}

// The state's own seq of 12 equals the member's head in twoHistories(), so the two agree. Pass an
// empty Fork for a team without a split.
TeamTrustState withFork(Fork fork) {
    TeamTrustState state;
    state.teamCode = codeOf(1);
    state.historyCode = codeOf(2);
    state.seq = 12;
    state.fork = std::move(fork);
    return state;
}

// The texts the section composes of other members' words, and who may keep
// a history at once.
TEST(ForkTextsTest, OffersRequestsAndResolveDetails) {
    // With no reason and no one confirming, both clauses drop out and the first sentence ends
    // right after "kept it".
    EXPECT_EQ(ForkSection::offerMessage(offer("", std::nullopt)),
              "ann@example.com kept it. Your files stay readable either way. If you switch, changes made here after "
              "the histories split (from change 9) are listed for you to make again.");
    EXPECT_EQ(ForkSection::offerMessage(offer("lost laptop", "bo@example.com")),
              QString::fromUtf8("ann@example.com kept it: \u201Clost laptop\u201D, and bo@example.com confirmed it. "
                                "Your files stay readable either way. If you switch, changes made here after the "
                                "histories split (from change 9) are listed for you to make again."));

    // Only the number of approvals matters to the detail line: two names against a needed 3 read
    // "2 of 3 approved".
    const auto r1 = request("r1", "wrong laptop", {"a", "b"}, 3, false, false);
    EXPECT_EQ(ForkSection::requestTitle(r1), "dee@example.com asks to keep the history at change 41");
    // Each row drops or adds one part. An empty reason takes its quotes and the dot with it, a
    // missing count reads "the owner" in place of a number, and a stale request gets "out of date"
    // at the end.
    const std::vector<std::pair<Fork::Request, QString>> details = {
        {r1, QString::fromUtf8("\u201Cwrong laptop\u201D \u00B7 2 of 3 approved")},
        {request("r", "", {}, std::nullopt, false, false), "0 of the owner approved"},
        {request("r", "", {"a"}, 2, true, false), QString::fromUtf8("1 of 2 approved \u00B7 out of date")},
    };
    for (const auto& [r, text] : details) EXPECT_EQ(ForkSection::requestDetail(r), text);
    // The last field says whether the change was the member's own, and it alone adds ", yours".
    // The summary isn't part of this line.
    EXPECT_EQ(ForkSection::redoDetail({7, "Added eve@example.com", true}), "Change 7 on the other history, yours");
    EXPECT_EQ(ForkSection::redoDetail({8, "Renamed a drive", false}), "Change 8 on the other history");

    const QString atOnce =
        "It's kept at once. Everyone's computer on the other one is asked whether to switch; until "
        "they do, they read as before.";
    const QString asks = "Your request goes to the other admins in Northwind. It's kept once 2 of them have approved.";
    struct Case {
        std::optional<std::int64_t> needed;
        std::optional<std::string> me;
        QString detail;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, atOnce},
                                           {2, std::string("ann@example.com"), atOnce},
                                           // Compared exactly: another spelling is someone else.
                                           {2, std::string("Ann@example.com"), asks},
                                           {2, std::nullopt, asks}}) {
        auto made = option(true, 12, c.needed, true);
        EXPECT_EQ(ResolveSheet::detailFor(made, c.me, "Northwind"), c.detail);
    }
}

// Drives a real section over the recording preview. GoogleTest makes a new fixture for each test,
// so stored states and recorded calls don't carry over.
class ForkSectionTest : public PreviewTrustTest {
  protected:
    // The state has to be in the model before the section is built, because the section makes its
    // contents on construction. show() also empties the recorder, so the first take() after a
    // click holds just what the click caused. A second call in the same test replaces the state of
    // the same team.
    std::unique_ptr<TeamTrustSection> top(const TeamTrustState& state) {
        show(ws, state);
        auto section = std::make_unique<TeamTrustSection>(*this, ws, TeamTrustPart::top);
        section->resize(560, 800);
        showOffscreen(section.get());
        return section;
    }
    void settle(std::function<bool()> done) {
        // A failed ASSERT leaves only this helper: on a timeout the drain is skipped, but the
        // calling test goes on with its next line.
        ASSERT_TRUE(runUntil(done));
        drain();
    }

    // The recorded lines name this team by its id, t1, and the sheets by its name, Northwind.
    TeamWorkspace ws = sampleTeam(TeamWorkspace::Role::admin);
};

// Which fork states place the section, and what it holds for each.
TEST_F(ForkSectionTest, TheSectionShowsOnlyForAFindingAnOfferAWaitOrRedo) {
    Fork options;
    options.options = {option(true, 3, 2, true)};
    Fork requests;
    requests.requests = {request("r", "", {}, 2, false, false)};
    Fork trouble;
    trouble.finding = Fork::ServiceTrouble{};
    // Both are set on purpose: the offer card must win and the notice stay away, while a pending
    // switch alone shows the notice.
    Fork offered;
    offered.offer = offer("", std::nullopt);
    offered.pendingSwitch = offer("", std::nullopt);
    Fork pending;
    pending.pendingSwitch = offer("", std::nullopt);
    Fork redo;
    redo.redo = {{7, "Added eve@example.com", true}};
    // The expected columns after the fork: is the section there at all, then which of its four
    // parts exist.
    struct Case {
        const char* name;
        Fork fork;
        bool placed;
        bool histories;
        bool offerCard;
        bool notice;
        bool redo;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, false, false, false, false, false},
        {"options alone", options, false, false, false, false, false},
        {"requests alone", requests, false, false, false, false, false},
        {"service trouble", trouble, true, false, false, false, false},
        {"two histories", twoHistories(), true, true, false, false, false},
        // Offer and pending switch: the offer only.
        {"offer", offered, true, false, true, false, false},
        {"pending", pending, true, false, false, true, false},
        {"redo", redo, true, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The static check and the built section are compared with the same expectation, so the
        // rule for placing the section can't drift from what is really built.
        EXPECT_EQ(ForkSection::shows(c.fork), c.placed);
        auto section = top(withFork(c.fork));
        ForkSection* fork = section->forkSection();
        ASSERT_EQ(fork != nullptr, c.placed);
        // A missing section was expected here, so there are no parts to ask for.
        if (!fork) continue;
        EXPECT_EQ(fork->historiesGroup() != nullptr, c.histories);
        EXPECT_EQ(fork->offerCard() != nullptr, c.offerCard);
        EXPECT_EQ(fork->notice() != nullptr, c.notice);
        EXPECT_EQ(fork->redoGroup() != nullptr, c.redo);
    }
}

// Walks through the fullest state: the rows and their order, which buttons are enabled, and then
// the same split with one head gone.
TEST_F(ForkSectionTest, TwoHistoriesListHeadsOptionsAndRequests) {
    auto section = top(withFork(twoHistories()));
    ForkSection* fork = section->forkSection();
    ASSERT_TRUE(fork);
    ASSERT_TRUE(fork->historiesGroup());
    // Two heads and two options. The requests have a group of their own and don't count here.
    EXPECT_EQ(fork->historiesGroup()->count(), 4);
    const QStringList texts = textsOf(fork);
    // contains() compares whole texts, so each of these must be the complete text of one widget.
    for (const char* text : {"Two histories", "Yours", "At change 12, split at change 9", "The other one",
                             "At change 11, split at change 9", "Keep yours", "Keep the other one",
                             "The owner, ann@example.com, or 2 of: bo@example.com, cy@example.com.",
                             "Only the owner, ann@example.com, can choose.", "Asked to keep one",
                             "dee@example.com asks to keep the history at change 41"})
        EXPECT_TRUE(texts.contains(text)) << text;
    // textsOf() lists texts in tree order, which stands for the order on screen. indexOf() gives
    // -1 for a missing text and would let a comparison pass, so the contains checks above have to
    // come first.
    EXPECT_TRUE(texts.indexOf("Yours") < texts.indexOf("The other one"));
    EXPECT_TRUE(texts.indexOf("The other one") < texts.indexOf("Keep yours"));
    // Buttons follow the order of the options, and below that of the requests, so index 0 is the
    // member's own history and then r1.
    ASSERT_EQ(fork->keepButtons().size(), 2u);
    EXPECT_TRUE(fork->keepButtons()[0]->isEnabled());
    EXPECT_FALSE(fork->keepButtons()[1]->isEnabled());  // mayI false
    ASSERT_EQ(fork->approveButtons().size(), 2u);
    EXPECT_TRUE(fork->approveButtons()[0]->isEnabled());
    EXPECT_FALSE(fork->approveButtons()[1]->isEnabled());  // stale

    // One head missing: left out without a gap.
    Fork mineOnly = twoHistories();
    // The finding is an optional holding a variant; std::get throws if it holds another kind, so
    // this relies on twoHistories() setting HistoriesDiffer.
    std::get<Fork::HistoriesDiffer>(*mineOnly.finding).theirs.reset();
    auto other = top(withFork(mineOnly));
    // One head and two options are left: 1 + 2 = 3.
    EXPECT_EQ(other->forkSection()->historiesGroup()->count(), 3);
    // The option "Keep the other one" is still there but doesn't count, as shows() wants the whole
    // text to be equal.
    EXPECT_FALSE(shows(other->forkSection(), "The other one"));
}

// Each head's code lines are drawn whole inside their row, at the height
// they ask for, with the section laid out at a pane's width and its own
// height for that width.
TEST_F(ForkSectionTest, TheHeadsCodeLinesAreNeverClipped) {
    auto section = top(withFork(twoHistories()));
    ForkSection* fork = section->forkSection();
    ASSERT_TRUE(fork);
    // heightForWidth() is negative for a widget whose height doesn't depend on its width; the size
    // hint takes over then.
    section->resize(560,
                    section->heightForWidth(560) > 0 ? section->heightForWidth(560) : section->sizeHint().height());
    // Lets the layout work caused by the resize happen before positions are measured.
    QApplication::processEvents();
    ASSERT_TRUE(fork->historiesGroup());
    std::vector<const HeadRow*> heads;  // no meta-object of their own: found by type
    for (const QWidget* child : fork->historiesGroup()->findChildren<QWidget*>())
        if (const auto* head = dynamic_cast<const HeadRow*>(child)) heads.push_back(head);
    ASSERT_EQ(heads.size(), 2u);
    for (const HeadRow* head : heads) {
        SCOPED_TRACE(head->codeLines().join(" / ").toStdString());
        ASSERT_EQ(head->codeTexts().size(), 2u);
        for (const SelectableText* line : head->codeTexts()) {
            // The line may sit several widgets deep, so its corner is mapped into the row's
            // coordinates before the two rectangles are compared.
            const QRect inRow(line->mapTo(head, QPoint(0, 0)), line->size());
            // Being inside the row isn't enough: a line squeezed to half its height would still
            // fit and yet be cut off.
            EXPECT_GE(line->height(), line->sizeHint().height());
            EXPECT_TRUE(head->rect().contains(inRow))
                << "line at y " << inRow.y() << "+" << inRow.height() << " in a row of " << head->height();
        }
    }
}

// "Keep…" opens the resolve sheet; kept at once closes it and the split goes.
TEST_F(ForkSectionTest, KeepingAHistoryAtOnceClosesTheSheet) {
    Fork fork = twoHistories();
    // Without a needed count the sheet has the wording for keeping at once, whoever is signed in.
    fork.options[0].needed.reset();
    auto section = top(withFork(fork));
    section->forkSection()->keepButtons()[0]->click();
    auto* sheet = section->sheet().open<ResolveSheet>();
    ASSERT_TRUE(sheet);
    // The sheet's id ends in the number of the head to keep, here 12.
    EXPECT_EQ(section->sheet().current()->id(), "resolve.12");
    EXPECT_EQ(plainText(sheet->frame()->title()->runs()), "Keep your history of Northwind?");
    EXPECT_TRUE(shows(sheet, "History code, at change 12"));
    // Nothing typed: an empty reason is sent.
    sheet->keepButton()->click();
    // Checked straight after the click, before events run and the answer can land. The disabled
    // button keeps a second click from sending a second request.
    EXPECT_TRUE(sheet->working());
    EXPECT_FALSE(sheet->keepButton()->isEnabled());
    // Once this holds the sheet is closed, so the sheet pointer must not be used below.
    settle([&] { return !section->sheet().current(); });
    EXPECT_EQ(trust->take(), (std::vector<std::string>{"resolve t1 12 \"\""}));
    // The preview kept the history, so no split is left to place the section for.
    EXPECT_EQ(section->forkSection(), nullptr);
}

// A request that waits for approvals says so, and only "Close" remains.
TEST_F(ForkSectionTest, KeepingAHistoryThatWaitsSaysAsked) {
    // Makes the recorder answer false to resolve without asking the preview, so the split stays
    // stored. It must be set before the button is clicked.
    trust->waitForApprovals = true;
    auto section = top(withFork(twoHistories()));
    section->forkSection()->keepButtons()[0]->click();
    auto* sheet = section->sheet().open<ResolveSheet>();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(
        shows(sheet, "Your request goes to the other admins in Northwind. It's kept once 2 of them have approved."));
    sheet->reasonField()->setText("wrong laptop");
    sheet->keepButton()->click();
    // Waits for the work to end and not for the sheet to go, because here the sheet stays open
    // with its answer.
    settle([&] { return !sheet->working(); });
    EXPECT_TRUE(sheet->posted());
    EXPECT_EQ(sheet->keepButton(), nullptr);
    EXPECT_TRUE(shows(sheet, ResolveSheet::askedText));
    EXPECT_TRUE(shows(sheet, "Close"));
    EXPECT_EQ(trust->take(), (std::vector<std::string>{"resolve t1 12 \"wrong laptop\""}));
    // The cancel button is still the same one, now labelled "Close"; it sends nothing.
    sheet->cancelButton()->click();
    drain();
    EXPECT_FALSE(section->sheet().current());
}

// "Approve" signs the request by its id; the row then shows the chip.
TEST_F(ForkSectionTest, ApprovingARequest) {
    auto section = top(withFork(twoHistories()));
    section->forkSection()->approveButtons()[0]->click();
    // Approving turns r1's button into a chip, so two buttons become one; the stale r2 keeps its
    // own. The section is asked anew on each pass because it is redrawn in between.
    settle([&] { return section->forkSection()->approveButtons().size() == 1; });
    EXPECT_EQ(trust->take(), (std::vector<std::string>{"approveResolve t1 r1"}));
    EXPECT_TRUE(shows(section->forkSection()->requestsGroup(), "Approved"));
}

// Offer → "Don't switch" → the staying notice → "Switch…" → the sheet →
// "Switch": the changes to make again, until "Done" empties them.
TEST_F(ForkSectionTest, DecliningThenSwitchingThenDone) {
    Fork fork;
    fork.offer = offer("lost laptop", std::nullopt);
    // Stored from the start next to the offer. After the switch this list is what still places the
    // section.
    fork.redo = {{7, "Added eve@example.com", true}, {8, "Renamed Photos", false}};
    auto section = top(withFork(fork));
    ForkSection* split = section->forkSection();
    ASSERT_TRUE(split->offerCard());
    split->declineButton()->click();
    EXPECT_TRUE(split->declined());
    EXPECT_TRUE(shows(split, "You're staying on this history"));
    EXPECT_TRUE(shows(split, "Northwind's admins kept the other one. You can switch from here any time."));
    // Declining is a choice of the screen alone; the backend isn't told.
    EXPECT_TRUE(trust->take().empty());
    // Redrawing from the model keeps the choice.
    reread(ws);
    EXPECT_TRUE(section->forkSection()->declined());
    EXPECT_FALSE(section->forkSection()->offerCard());

    section->forkSection()->switchButton()->click();
    auto* sheet = section->sheet().open<SwitchHistorySheet>();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(plainText(sheet->frame()->title()->runs()), "Switch to the history Northwind's admins kept?");
    EXPECT_TRUE(shows(sheet, "Don't switch"));
    sheet->switchButton()->click();
    settle([&] { return !section->sheet().current(); });
    EXPECT_EQ(trust->take(), (std::vector<std::string>{"switchHistory t1"}));
    ForkSection* after = section->forkSection();
    ASSERT_TRUE(after && after->redoGroup());
    EXPECT_FALSE(after->offerCard());
    EXPECT_TRUE(shows(after, "Added eve@example.com"));
    EXPECT_TRUE(shows(after, "Change 7 on the other history, yours"));
    after->doneButton()->click();
    // With the offer taken and the list emptied nothing is left to show, so the whole section
    // goes.
    settle([&] { return section->forkSection() == nullptr; });
    EXPECT_EQ(trust->take(), (std::vector<std::string>{"clearRedoList t1"}));
}

// Other members' words are never markup.
TEST_F(ForkSectionTest, OtherMembersTextsArePlain) {
    // Puts markup into the three places where others' words appear: a request's reason, an offer's
    // reason and its question. The texts must come out character for character.
    Fork fork = twoHistories();
    fork.requests[0].reason = "<b>urgent</b> **now**";
    fork.offer = offer("<i>x</i>", std::nullopt);
    fork.offer->question = "<a href='x'>Switch?</a>";
    auto section = top(withFork(fork));
    const QStringList texts = textsOf(section->forkSection());
    EXPECT_TRUE(texts.contains("<a href='x'>Switch?</a>"));
    EXPECT_TRUE(texts.contains(QString::fromUtf8("\u201C<b>urgent</b> **now**\u201D \u00B7 2 of 3 approved")));
    // A QLabel left on Qt's default of AutoText would draw such words as rich text, so the format
    // itself is checked too. Labels directly inside a Footnote are exempt.
    for (auto* label : section->forkSection()->findChildren<QLabel*>())
        if (!dynamic_cast<Footnote*>(label->parentWidget()))
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

// Pictures: two histories with two heads, two options and two requests; the
// offer; the staying notice; the changes to make again.
TEST_F(ForkSectionTest, Renders) {
    Fork offered;
    offered.offer = offer("lost laptop", "bo@example.com");
    Fork redo;
    redo.redo = {{7, "Added eve@example.com", true}, {8, "Renamed Photos", false}};
    Fork pending;
    pending.pendingSwitch = offer("", std::nullopt);
    struct Scene {
        const char* name;
        Fork fork;
        // Set for the staying picture, which starts from the same offer and clicks "Don't switch"
        // on the section just built.
        bool decline;
    };
    for (const auto& scene : std::vector<Scene>{{"split-two-histories", twoHistories(), false},
                                                {"split-offer", offered, false},
                                                {"split-staying", offered, true},
                                                {"split-pending", pending, false},
                                                {"split-redo", redo, false}}) {
        SCOPED_TRACE(scene.name);
        // Stored once per scene. The function below builds a new section over it whenever it is
        // called, so it must repeat the decline click itself.
        show(ws, withFork(scene.fork));
        renderBoth(
            [&] {
                auto section = std::make_unique<TeamTrustSection>(*this, ws, TeamTrustPart::top);
                if (scene.decline) section->forkSection()->declineButton()->click();
                section->setFixedWidth(560);
                return section;
            },
            scene.name);
    }
    // The offer card on the accent tint, in both looks.
    show(ws, withFork(offered));
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto made = std::make_unique<TeamTrustSection>(*this, ws, TeamTrustPart::top);
        made->setFixedWidth(560);
        setAppearance(made.get(), toAppearance(scheme));
        showOffscreen(made.get());
        QApplication::processEvents();
        QWidget* card = made->forkSection()->offerCard();
        ASSERT_TRUE(card);
        const QImage drawn = grabAlone(made.get());
        // A point 4 from the card's left edge at half its height, where the tint should show free
        // of text. It is mapped to the section because the image is of the whole section.
        const QPoint inside = card->mapTo(made.get(), QPoint(4, card->height() / 2));
        EXPECT_TRUE(near(drawn.pixelColor(inside), Palette::accentSoft.resolve(toAppearance(scheme))));
    }
}

}  // namespace
}  // namespace tarnu::test
