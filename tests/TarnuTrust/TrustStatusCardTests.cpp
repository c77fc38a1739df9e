/*
 * Checks the trust status card, the slot that opens trust sheets and the two parts of the team
 * trust section, by giving the model a TeamTrustState and reading what the widgets then draw. A
 * test puts a state in with show(), builds a widget offscreen through shown(), clicks it and reads
 * its buttons, its texts and the id of the open sheet. The fixture is itself the host the widgets
 * ask, so clicks end in its model, its pane or the recording trust, whose calls take() hands over.
 * Answers that come later are awaited with runUntil, and drain() runs before looking at what a
 * closed or replaced sheet leaves behind.
 */
#include <gtest/gtest.h>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Trust/Screens/CheckCodesSheet.h"
#include "Tarnu/Trust/Screens/HistorySheet.h"
#include "Tarnu/Trust/Screens/RecordsViews.h"
#include "Tarnu/Trust/Screens/RedoUpgradeSheet.h"
#include "Tarnu/Trust/Screens/SplitSheets.h"
#include "Tarnu/Trust/Screens/TeamTrustSection.h"
#include "Tarnu/Trust/Screens/TrustSheetHost.h"
#include "Tarnu/Trust/Screens/TrustStatusCard.h"
#include "Tarnu/Trust/Screens/TrustViews.h"
#include "Tarnu/Trust/Screens/UpgradeSheets.h"
#include "TarnuTrust/RecordingTrust.h"

namespace tarnu::test {
namespace {

using Action = TeamTrust::Status::Action;
using Mode = TeamTrust::CheckMode;
using Tone = TeamTrust::Status::Tone;
using Role = TeamWorkspace::Role;
// Two drives, because a drive check's sheet id carries the drive: asking for the second must
// replace the sheet of the first.
const UUID photos = *UUID::parse("6f1c2a3b-4d5e-4f60-8172-839405a6b7c8");
// Digits alone, so the id expected in TheHostAndTheSlot reads the same in upper and lower case.
const UUID music = *UUID::parse("00000000-0000-4000-8000-000000000001");

// Both functions are called on the class, so these tables need no model and no widget.
TEST(TrustStatusCardTextsTest, TheButtonAndTheSecondLine) {
    // An empty title means that form of the card has no button for the action.
    struct Case {
        Action action;
        std::optional<QString> full, compact;
    };
    // A drive check is worded like a history check, and the team check reads the same in both
    // forms. Histories get a button in the compact form alone; CardTest checks the same on real
    // cards.
    const std::vector<Case> buttons = {
        {Action::check(Mode::team()), QString::fromUtf8("Read the codes\u2026"),
         QString::fromUtf8("Read the codes\u2026")},
        {Action::check(Mode::history()), QString::fromUtf8("Check with the owner or an admin\u2026"),
         QString::fromUtf8("Check\u2026")},
        {Action::check(Mode::of(photos)), QString::fromUtf8("Check with the owner or an admin\u2026"),
         QString::fromUtf8("Check\u2026")},
        {Action::histories(), std::nullopt, QString::fromUtf8("Show both\u2026")},
        {Action::none(), std::nullopt, std::nullopt},
    };
    for (const auto& c : buttons) {
        EXPECT_EQ(TrustStatusCard::buttonTitle(c.action, false), c.full);
        EXPECT_EQ(TrustStatusCard::buttonTitle(c.action, true), c.compact);
    }

    // Verb and pronoun change with the count too, so one file needs a sentence of its own and not
    // just another number.
    const QString three = "3 files wait on this computer. They're saved, and go up once this clears.";
    const QString one = "1 file waits on this computer. It's saved, and goes up once this clears.";
    // One call of secondLine: tone, detail, form and file count go in; an empty `shown` means the
    // card has no second line.
    struct Line {
        Tone tone;
        std::optional<std::string> detail;
        bool compact;
        std::int64_t waiting;
        std::optional<QString> shown;
    };
    // The full form passes the detail through and ignores the count. The compact form drops the
    // detail of a waiting status and shows the file count if it is above zero. In trouble the
    // compact form prefers the detail: "Keep one." wins over 3 waiting files, without it 1 file
    // gives the file sentence, and 0 files give nothing.
    const std::vector<Line> lines = {
        {Tone::wait, "Read the codes.", false, 3, QString("Read the codes.")},
        {Tone::wait, std::nullopt, false, 3, std::nullopt},
        {Tone::wait, "Read the codes.", true, 0, std::nullopt},
        {Tone::wait, "Read the codes.", true, 3, three},
        {Tone::wait, std::nullopt, true, 1, one},
        {Tone::trouble, "Keep one.", true, 3, QString("Keep one.")},
        {Tone::trouble, std::nullopt, true, 1, one},
        {Tone::trouble, std::nullopt, true, 0, std::nullopt},
    };
    for (const auto& l : lines) {
        // Filled by position: title, detail, tone, action. The action stays none, as the second
        // line is tested apart from the button.
        TeamTrust::Status status{"Title", l.detail, l.tone, Action::none()};
        EXPECT_EQ(TrustStatusCard::secondLine(status, l.compact, l.waiting), l.shown);
    }
}

class CardTest : public PreviewTrustTest {
  protected:
    // Counts the writes before passing them on: the pane's value alone can't tell a second write
    // of the same pane from no write.
    void setSettingsPane(SettingsPane value) override {
        ++paneWrites;
        PreviewTrustTest::setSettingsPane(value);
    }
    // Events are processed before the widget is handed back, so layout and visibility have settled
    // when a test reads them. The caller owns the widget, and its end closes the section or card.
    template <class W>
    std::unique_ptr<W> shown(std::unique_ptr<W> widget) {
        widget->resize(560, 600);
        showOffscreen(widget.get());
        QApplication::processEvents();
        return widget;
    }
    // `queued` is the trust state's own count of waiting files; the uploader's count is added to
    // it in TheWaitingLineFollowsTheHeldFiles.
    static TeamTrustState waiting(TeamError error, std::int64_t queued = 0) {
        TeamTrustState state;
        state.waiting = std::move(error);
        state.queued = queued;
        return state;
    }
    // Sets this computer's head and nothing of the other side, which is enough for the histories
    // action and the warning colours.
    static TeamTrustState split() {
        TeamTrustState state;
        TeamTrustState::Fork::HistoriesDiffer differ;
        differ.mine = TeamTrustState::Fork::Head{LogHead{12, Bytes{1}}, codeOf(1)};
        state.fork.finding = differ;
        return state;
    }
    // `signed_` keeps its default, which the parts tests rely on: the codes part draws with this
    // state and goes once `signed_` is false. The 12 is the number in "At change 12."
    static TeamTrustState signedWithCodes() {
        TeamTrustState state;
        state.teamCode = codeOf(1);
        state.historyCode = codeOf(2);
        state.seq = 12;
        state.freshness = TrustRules::Freshness::behind;
        return state;
    }

    // A test may change its role, since gtest builds a new fixture for the next test. Its id is
    // "t1" and its name Northwind, which later expectations spell out.
    TeamWorkspace ws = sampleTeam(Role::admin);
    int paneWrites = 0;
};

// Each action's button in both forms; "Show both…" selects the team and the
// Team pane, once.
TEST_F(CardTest, TheButtonOpensTheCheckOrShowsTheTeam) {
    show(ws, waiting(TeamError::waitingForCheck(ws.name)));
    for (bool compact : {false, true}) {
        auto card = shown(std::make_unique<TrustStatusCard>(*this, ws, compact));
        ASSERT_TRUE(card->button());
        EXPECT_EQ(card->button()->accessibleName(), QString::fromUtf8("Read the codes\u2026"));
        card->button()->click();
        ASSERT_TRUE(card->sheet().current());
        EXPECT_EQ(card->sheet().current()->id(), "check.team");
        EXPECT_TRUE(card->sheet().open<CheckCodesSheet>());
    }

    show(ws, split());
    auto full = shown(std::make_unique<TrustStatusCard>(*this, ws, false));
    EXPECT_EQ(full->status()->action, Action::histories());
    EXPECT_FALSE(full->button());
    auto compact = shown(std::make_unique<TrustStatusCard>(*this, ws, true));
    ASSERT_TRUE(compact->button());
    // Cleared first, so that "t1" being selected afterwards can be the click's doing alone.
    model->setSelectedWorkspace(std::nullopt);
    compact->button()->click();
    EXPECT_EQ(model->selectedWorkspace(), std::optional<std::string>("t1"));
    EXPECT_EQ(pane, SettingsPane::team);
    EXPECT_EQ(paneWrites, 1);
    compact->button()->click();
    EXPECT_EQ(paneWrites, 1);  // already the Team pane
    EXPECT_FALSE(compact->sheet().current());

    // No status: no card, in both forms.
    show(ws, TeamTrustState{});
    for (bool form : {false, true}) {
        auto none = shown(std::make_unique<TrustStatusCard>(*this, ws, form));
        EXPECT_FALSE(none->status());
        EXPECT_FALSE(none->button());
        EXPECT_TRUE(textsOf(none.get()).isEmpty());
    }
}

// A card whose status goes while its sheet is open takes the sheet with it.
TEST_F(CardTest, TheSheetGoesWithTheStatus) {
    show(ws, waiting(TeamError::waitingForConfirmation(ws.name)));
    auto card = shown(std::make_unique<TrustStatusCard>(*this, ws, false));
    card->button()->click();
    ASSERT_TRUE(card->sheet().current());
    // The card is not rebuilt here: it has to notice the new state itself and close its sheet.
    show(ws, TeamTrustState{});
    EXPECT_FALSE(card->sheet().current());
}

// The host builds one sheet per value; the slot keeps a sheet asked for
// again and replaces it for another id; closing it any way empties the slot.
TEST_F(CardTest, TheHostAndTheSlot) {
    using Kind = TrustSheet::Kind;
    show(ws, signedWithCodes());
    // Declared before the slot: locals are destroyed in reverse order, so the presenter outlives
    // the slot that was given its address.
    QWidget presenter;
    TrustSheetSlot slot(*this, ws, &presenter);
    TeamTrustState::Fork::Option option;
    option.keep.head.seq = 12;
    // `is` tells the sheet's C++ type by dynamic_cast; the pointer it returns turns into false
    // when the type is another.
    struct Case {
        TrustSheet sheet;
        std::function<bool(QWidget*)> is;
    };
    const std::vector<Case> cases = {
        {TrustSheet::check(Mode::team()), [](QWidget* w) { return dynamic_cast<CheckCodesSheet*>(w); }},
        {TrustSheet::resolve(option), [](QWidget* w) { return dynamic_cast<ResolveSheet*>(w); }},
        {TrustSheet::of(Kind::history), [](QWidget* w) { return dynamic_cast<HistorySheet*>(w); }},
        {TrustSheet::of(Kind::upgrade), [](QWidget* w) { return dynamic_cast<UpgradeSheet*>(w); }},
        {TrustSheet::of(Kind::confirmUpgrade), [](QWidget* w) { return dynamic_cast<ConfirmUpgradeSheet*>(w); }},
        {TrustSheet::of(Kind::redoUpgrade), [](QWidget* w) { return dynamic_cast<RedoUpgradeSheet*>(w); }},
        {TrustSheet::of(Kind::switchHistory), [](QWidget* w) { return dynamic_cast<SwitchHistorySheet*>(w); }},
        {TrustSheet::of(Kind::startOver), [](QWidget* w) { return dynamic_cast<StartOverSheet*>(w); }},
        {TrustSheet::of(Kind::trustService), [](QWidget* w) { return dynamic_cast<TrustServiceSheet*>(w); }},
    };
    // The slot is not emptied between cases. Neighbouring cases have different ids, so presenting
    // one also replaces the sheet of the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sheet.id());
        slot.present(c.sheet);
        ASSERT_TRUE(slot.hostView());
        EXPECT_TRUE(c.is(slot.hostView()->sheetView()));
        // Window modal blocks the presenter's window, not the whole application.
        EXPECT_EQ(slot.dialog()->windowModality(), Qt::WindowModal);
        drain();
    }

    slot.present(TrustSheet::of(Kind::redoUpgrade));
    // The typed text is the witness: it survives if the same sheet stays and is gone if a new one
    // was built.
    slot.open<RedoUpgradeSheet>()->keyHashesField()->setText("2=typed");
    QDialog* first = slot.dialog();
    slot.present(TrustSheet::of(Kind::redoUpgrade));
    EXPECT_EQ(slot.dialog(), first);
    EXPECT_EQ(slot.open<RedoUpgradeSheet>()->keyHashesField()->text(), "2=typed");

    slot.present(TrustSheet::check(Mode::of(photos)));
    // A QPointer turns null when its dialog is deleted, so the check below proves that the
    // replaced dialog is gone and not merely hidden.
    QPointer<QDialog> drive = slot.dialog();
    slot.present(TrustSheet::check(Mode::of(music)));
    drain();
    EXPECT_FALSE(drive);
    EXPECT_EQ(slot.current()->id(), "check.drive(00000000-0000-4000-8000-000000000001)");

    // Dismissed by the window, not by the sheet: the slot is empty, and the
    // next request opens afresh.
    slot.present(TrustSheet::of(Kind::redoUpgrade));
    slot.open<RedoUpgradeSheet>()->keyHashesField()->setText("2=typed");
    // reject() is also what Esc and the window's close button lead to in a QDialog, so the sheet's
    // own buttons play no part.
    slot.dialog()->reject();
    drain();
    EXPECT_FALSE(slot.current());
    slot.present(TrustSheet::of(Kind::redoUpgrade));
    EXPECT_EQ(slot.open<RedoUpgradeSheet>()->keyHashesField()->text(), "");
}

// What each part draws, by records, signing, codes and role.
TEST_F(CardTest, TheSectionsPartsByState) {
    // Each of these two states lacks one thing the codes part needs: the history code here, the
    // signing below. Either is enough to leave the part out, even for an owner.
    TeamTrustState noCodes = signedWithCodes();
    noCodes.historyCode.reset();
    TeamTrustState unsignedState = signedWithCodes();
    unsignedState.signed_ = false;
    struct Case {
        const char* name;
        RecordsState records;
        TeamTrustState state;
        Role role;
        bool recordsCard, codes, footnote;
    };
    // With records missing, rolled back or elsewhere, the records card shows and the codes part
    // stays empty although the state has both codes. Records that are not set up hide nothing: the
    // codes show, for this admin with the footnote.
    const std::vector<Case> cases = {
        {"missing", RecordsState::missing, signedWithCodes(), Role::admin, true, false, false},
        {"rolled back", RecordsState::rolledBack, signedWithCodes(), Role::admin, true, false, false},
        {"elsewhere", RecordsState::elsewhere, signedWithCodes(), Role::admin, true, false, false},
        {"not set up", RecordsState::notSetUp, signedWithCodes(), Role::admin, false, true, true},
        {"ok, member", RecordsState::ok, signedWithCodes(), Role::member, false, true, false},
        {"no history code", RecordsState::ok, noCodes, Role::owner, false, false, false},
        {"unsigned", RecordsState::ok, unsignedState, Role::owner, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The preview's records state reaches the model through loadRecords, so the test waits for
        // its callback before building the sections; built earlier, they could draw the previous
        // case.
        trust->preview->setRecordsState(c.records);
        ws.role = c.role;
        bool loaded = false;
        model->loadRecords([&] { loaded = true; });
        ASSERT_TRUE(runUntil([&] { return loaded; }));
        show(ws, c.state);
        auto top = shown(std::make_unique<TeamTrustSection>(*this, ws, TeamTrustPart::top));
        auto codes = shown(std::make_unique<TeamTrustSection>(*this, ws, TeamTrustPart::codes));
        EXPECT_EQ(top->recordsCard() != nullptr, c.recordsCard);
        // The status card may be absent or merely hidden; both pass. isVisibleTo asks about
        // visibility within the section, whatever the window's own state.
        if (c.recordsCard) {
            EXPECT_FALSE(top->statusCard() && top->statusCard()->isVisibleTo(top.get()));
        }
        // Content, switch and save button come and go together, so one flag covers all three.
        EXPECT_EQ(codes->content() != nullptr, c.codes);
        EXPECT_EQ(codes->trustsServiceSwitch() != nullptr, c.codes);
        EXPECT_EQ(codes->saveButton() != nullptr, c.codes);
        EXPECT_EQ(codes->footnote() != nullptr, c.footnote);
        if (c.codes) {
            EXPECT_TRUE(shows(codes.get(), "At change 12. Changes when people join or leave."));
        }
    }
}

// The codes part's buttons, and the switch that shows the stored value.
TEST_F(CardTest, TheCodesPartAndTheTrustSwitch) {
    for (bool checked : {false, true}) {
        TeamTrustState state = signedWithCodes();
        state.checked = checked;
        show(ws, state);
        auto codes = shown(std::make_unique<TeamTrustSection>(*this, ws, TeamTrustPart::codes));
        codes->checkButton()->click();
        // Codes not yet checked open the team check; once checked, the same button opens the
        // history check.
        EXPECT_EQ(codes->sheet().current()->id(), checked ? "check.history" : "check.team");
        // The check sheet is still open here: the history sheet has another id and takes its
        // place.
        codes->historyButton()->click();
        EXPECT_EQ(codes->sheet().current()->id(), "history");
        codes->detailsButton()->click();
        EXPECT_EQ(codes->detailsButton()->accessibleName(), "Hide details");
        QApplication::processEvents();
        int rows = 0;
        // Rows are found by C++ type, and hidden ones are left out of the count. With details
        // open, two rows are visible, one for the team code and one for the history code.
        for (auto* child : codes->findChildren<QWidget*>())
            if (auto* row = dynamic_cast<CodeRow*>(child); row && row->isVisibleTo(codes.get())) {
                ++rows;
                EXPECT_EQ(row->codeLines().size(), 3);  // the hex line too
            }
        EXPECT_EQ(rows, 2);
        codes->sheet().close();
    }

    auto codes = shown(std::make_unique<TeamTrustSection>(*this, ws, TeamTrustPart::codes));
    EXPECT_EQ(codes->trustsServiceSwitch()->accessibleName(), "I trust Tarnu's service for Northwind");
    EXPECT_TRUE(shows(codes.get(), "Off. Your computer checks everyone who's added."));
    // On asks for the sheet and stays off, also once the sheet was cancelled.
    codes->trustsServiceSwitch()->click();
    EXPECT_FALSE(codes->trustsServiceSwitch()->isChecked());
    auto* sheet = codes->sheet().open<TrustServiceSheet>();
    ASSERT_TRUE(sheet);
    sheet->frame()->cancelButton()->click();
    drain();
    EXPECT_FALSE(codes->sheet().current());
    EXPECT_FALSE(codes->trustsServiceSwitch()->isChecked());
    // Nothing was recorded so far: opening sheets and cancelling one ask nothing of the trust.
    EXPECT_TRUE(trust->take().empty());
    // Confirmed in the sheet, the state turns it on.
    codes->trustsServiceSwitch()->click();
    codes->sheet().open<TrustServiceSheet>()->actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return !codes->sheet().current(); }));
    drain();
    EXPECT_TRUE(codes->trustsServiceSwitch()->isChecked());
    EXPECT_TRUE(shows(codes.get(), "On. The team sees this, and your computer can't add people or change keys."));
    // Off goes straight to the model.
    trust->take();
    codes->trustsServiceSwitch()->click();
    // Until the state is read again it shows the stored value.
    EXPECT_TRUE(codes->trustsServiceSwitch()->isChecked());
    ASSERT_TRUE(runUntil([&] { return !codes->trustsServiceSwitch()->isChecked(); }));
    drain();
    EXPECT_EQ(trust->take(), (std::vector<std::string>{"setTrustsService off t1"}));
    // An answer after the section closed writes into nothing.
    codes->trustsServiceSwitch()->click();
    codes.reset();
    drain();
}

// The Drives pane's card follows the selected workspace: compact for a team,
// nothing for the personal workspace.
TEST_F(CardTest, TheDrivesPaneCardFollowsTheSelection) {
    show(ws, split());
    model->setSelectedWorkspace(std::nullopt);
    auto holder = shown(std::make_unique<SelectedTeamStatusCard>(*this));
    EXPECT_FALSE(holder->card());
    model->setSelectedWorkspace(ws.id);
    // Checked with no wait: the holder must build its card while the selection is being set.
    ASSERT_TRUE(holder->card());
    QApplication::processEvents();
    EXPECT_EQ(holder->card()->button()->accessibleName(), QString::fromUtf8("Show both\u2026"));
    model->setSelectedWorkspace(std::nullopt);
    drain();
    EXPECT_FALSE(holder->card());
}

// The compact card's waiting line counts the files the uploader holds too,
// and follows that count when it changes with no trust change.
TEST_F(CardTest, TheWaitingLineFollowsTheHeldFiles) {
    // Shared with the model's callback, which holds its own reference, so the count stays valid
    // however long the model keeps the callback.
    auto held = std::make_shared<int>(0);
    model->heldUploads = [held](const std::string&) { return *held; };
    // 2 files are queued in the state and 0 held by the uploader, so the first line says 2;
    // holding 1 makes it 3, and 0 brings it back to 2.
    show(ws, waiting(TeamError::waitingForCheck(ws.name), 2));
    auto card = shown(std::make_unique<TrustStatusCard>(*this, ws, true));
    EXPECT_EQ(card->secondText(), QString("2 files wait on this computer. They're saved, and go up once this clears."));
    for (const auto& [count, line] : std::vector<std::pair<int, QString>>{
             {1, "3 files wait on this computer. They're saved, and go up once this clears."},
             {0, "2 files wait on this computer. They're saved, and go up once this clears."},
         }) {
        *held = count;
        // The signal is the card's sole cue here: the trust state is not shown again between the
        // two counts.
        emit model->heldUploadsChanged();
        EXPECT_EQ(card->secondText(), line) << count;
        EXPECT_TRUE(shows(card.get(), line));
    }
}

// Full and compact cards in both tones, light and dark: the tint behind
// and the icon's colour.
TEST_F(CardTest, Renders) {
    // The colours are adaptive, so one scene serves light and dark: each is resolved for the look
    // being drawn.
    struct Scene {
        const char* name;
        TeamTrustState state;
        bool compact;
        AdaptiveColor tint, icon;
    };
    const std::vector<Scene> scenes = {
        {"card-wait-full", waiting(TeamError::waitingForCheck("Northwind"), 3), false, Palette::accentSoft,
         Palette::accent},
        {"card-wait-compact", waiting(TeamError::waitingForCheck("Northwind"), 3), true, Palette::accentSoft,
         Palette::accent},
        {"card-trouble-full", split(), false, Palette::warnSoft, Palette::warn},
        {"card-trouble-compact", split(), true, Palette::warnSoft, Palette::warn},
    };
    for (const auto& scene : scenes) {
        SCOPED_TRACE(scene.name);
        show(ws, scene.state);
        renderBoth(
            [&] {
                auto card = std::make_unique<TrustStatusCard>(*this, ws, scene.compact);
                card->setFixedWidth(scene.compact ? 440 : 560);
                return card;
            },
            scene.name);
        for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
            const Appearance look = toAppearance(scheme);
            // A second card, apart from the rendered picture, is drawn here for reading pixels. It
            // is 560 wide in both forms, and its appearance is set before it is shown.
            TrustStatusCard card(*this, ws, scene.compact);
            card.setFixedWidth(560);
            setAppearance(&card, look);
            showOffscreen(&card);
            QApplication::processEvents();
            const QImage image = grabAlone(&card);
            // x 6 at half height lies left of the area searched for the icon, which starts at x
            // 12, so this pixel is the bare tint.
            EXPECT_TRUE(near(image.pixelColor(6, card.height() / 2), scene.tint.resolve(look)));
            // The icon's colour is laid over the tint first, since the pixels on screen show the
            // two combined.
            const QColor ink = over(scene.icon.resolve(look), scene.tint.resolve(look));
            bool found = false;
            // Searches x 12 to 33 and y 10 to 33 and stops at the first match. One pixel within a
            // tolerance of 14 is enough, so the icon's exact shape and place don't matter.
            for (int y = 10; y < 34 && !found; ++y)
                for (int x = 12; x < 34 && !found; ++x) found = near(image.pixelColor(x, y), ink, 14);
            EXPECT_TRUE(found);
        }
    }
}

}  // namespace
}  // namespace tarnu::test
