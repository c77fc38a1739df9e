/*
 * Checks the upgrade cards of a team's trust section and the sheets they open, from the choice of
 * cards down to the calls that reach the trust backend. A table test covers the choice as a plain
 * function of state, role and whether the person stayed. The other tests show a built state for
 * one team, open the section, press its buttons and wait for the model to settle before they
 * compare the recorded calls and the stored state. A plan must be stored before its sheet opens,
 * except where the refusal is the point. The last test renders the cards and sheets and samples
 * card colours.
 */
#include <gtest/gtest.h>

#include "Tarnu/Design/Progress.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "Tarnu/Trust/Screens/RedoUpgradeSheet.h"
#include "Tarnu/Trust/Screens/TeamTrustSection.h"
#include "Tarnu/Trust/Screens/TrustSheetHost.h"
#include "Tarnu/Trust/Screens/UpgradeSection.h"
#include "Tarnu/Trust/Screens/UpgradeSheets.h"
#include "TarnuTrust/RecordingTrust.h"

namespace tarnu::test {
namespace {

using Element = UpgradeSection::Element;
using Role = TeamWorkspace::Role;
using Migration = TeamTrustState::Migration;

TeamTrustState unsigned_() {
    TeamTrustState state;
    state.signed_ = false;
    state.migration = Migration{};  // ignored while unsigned
    return state;
}

// The starting point is a finished upgrade, for which a manager sees just the redo card and a
// member sees nothing. `change` runs after the defaults are set and before the migration is copied
// into the state, so it can override any of them. signed_ keeps its default, which the cases below
// count on being true.
TeamTrustState migrated(std::function<void(Migration&)> change = {}) {
    TeamTrustState state;
    state.teamCode = codeOf(1);
    state.historyCode = codeOf(2);
    state.seq = 5;
    Migration m;
    m.migrated = true;
    m.confirmed = true;
    m.ownerEmail = "ann@example.com";
    if (change) change(m);
    state.migration = m;
    return state;
}

// `people` may be 0 to 4, as names and roles hold four entries and nothing checks the index.
// plan(2) gives ann as owner and bo as admin, with keys ending in 0710 and 0711. `change` runs
// last and can also edit the people already made.
UpgradePlan plan(std::size_t people, std::function<void(UpgradePlan&)> change = {}) {
    UpgradePlan made;
    const char* names[] = {"ann", "bo", "cy", "dee"};
    const Role roles[] = {Role::owner, Role::admin, Role::member, Role::viewer};
    for (std::size_t i = 0; i < people; ++i)
        made.people.push_back(
            {std::string(names[i]) + "@example.com", roles[i], "A1B2 C3D4 E5F6 071" + std::to_string(i)});
    made.writerIsOwner = true;
    if (change) change(made);
    return made;
}

// Which of the five elements show, by state and role.
TEST(UpgradeElementsTest, ByStateAndRole) {
    struct Case {
        const char* name;
        TeamTrustState state;
        bool canManage;
        bool stayed;
        // Compared as a whole vector, so the order of the cards counts as well as which ones
        // appear.
        std::vector<Element> shown;
    };
    TeamTrustState noMigration;
    const std::vector<Case> cases = {
        {"unsigned", unsigned_(), true, false, {Element::notSigned}},
        {"unsigned member", unsigned_(), false, false, {Element::notSigned}},
        {"signed, no migration", noMigration, true, false, {}},
        {"confirmed, manager", migrated(), true, false, {Element::redo}},
        {"confirmed, member", migrated(), false, false, {}},
        {"everything",
         migrated([](Migration& m) {
             // The upgrade is unconfirmed and checked, which alone would give the waiting card.
             // ownerShouldConfirm puts the confirm card in its place, so waiting is absent from
             // the expected list.
             m.redone = true;
             m.missingKey = TeamTrustState::MissingKey{7, "abc"};
             m.ownerShouldConfirm = true;
             m.confirmed = false;
             m.checked = true;
             m.differences = {"bo@example.com isn't in the team's list"};
         }),
         true,
         false,
         {Element::redone, Element::missingKey, Element::ownerConfirm, Element::differences, Element::redo}},
        {"stayed hides only the banner",
         migrated([](Migration& m) {
             // With canManage false the redo card is missing too, so what remains shows that the
             // missing key is offered to members and outlasts staying.
             m.redone = true;
             m.missingKey = TeamTrustState::MissingKey{7, "abc"};
         }),
         false,
         true,
         {Element::missingKey}},
        {"waiting needs migrated, unconfirmed and checked",
         migrated([](Migration& m) {
             m.confirmed = false;
             m.checked = true;
         }),
         false,
         false,
         {Element::waiting}},
        {"not checked: no waiting",
         migrated([](Migration& m) {
             // Differs from the case before in `checked` alone, which pins that field as the
             // reason the waiting card goes away.
             m.confirmed = false;
             m.checked = false;
         }),
         false,
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpgradeSection::elements(c.state, c.canManage, c.stayed), c.shown);
    }
    // The first "=" is the separator and the two at the end belong to the key, which must come
    // through unchanged, with its "+" and "/".
    EXPECT_EQ(UpgradeSection::keyLine({7, "q2h+/Z=="}), "7=q2h+/Z==");
    // Entries are joined with ". " and the text ends in a full stop, so a single entry gets one
    // stop and no separator.
    EXPECT_EQ(UpgradeSection::differencesDetail({"a isn't in the team's list", "b's key differs from the team's list"}),
              "a isn't in the team's list. b's key differs from the team's list.");
    EXPECT_EQ(UpgradeSection::differencesDetail({"a isn't in the team's list"}), "a isn't in the team's list.");
}

class UpgradeTest : public PreviewTrustTest {
  protected:
    // Shows the state before the section is built, then lays it out offscreen. The caller owns the
    // section and must keep it while it uses the cards or sheets reached through it.
    std::unique_ptr<TeamTrustSection> top(const TeamTrustState& state) {
        show(ws, state);
        auto section = std::make_unique<TeamTrustSection>(*this, ws, TeamTrustPart::top);
        section->resize(560, 700);
        showOffscreen(section.get());
        return section;
    }
    void settle(std::function<bool()> done) {
        // In a helper a failed ASSERT ends the helper, not the test, so after a time-out the
        // caller still runs its next lines.
        ASSERT_TRUE(runUntil(done));
        drain();
    }
    TeamWorkspace ws = [] {
        TeamWorkspace made = sampleTeam(Role::admin);
        // The same address as in migrated() and as the first person of plan(), so the owner named
        // in the texts agrees across all three.
        made.ownerEmail = "ann@example.com";
        return made;
    }();
};

TEST_F(UpgradeTest, TheNotSignedCardByRole) {
    for (Role role : {Role::owner, Role::member}) {
        // Set before top(), because the section is built from `ws` as it stands then.
        ws.role = role;
        auto section = top(unsigned_());
        UpgradeSection* upgrade = section->upgradeSection();
        ASSERT_TRUE(upgrade);
        EXPECT_TRUE(shows(upgrade, "Northwind's member list isn't signed yet"));
        EXPECT_EQ(upgrade->upgradeButton() != nullptr, role == Role::owner);
        EXPECT_EQ(shows(upgrade, "An admin of Northwind can upgrade it. It works as before until then."),
                  role == Role::member);
    }
}

// The key line goes to the clipboard exactly, not as a secret, and the
// button keeps reading "Copied"; "Don't switch" hides only the banner.
TEST_F(UpgradeTest, CopyingTheKeyLineAndStaying) {
    auto section = top(migrated([](Migration& m) {
        m.redone = true;
        m.missingKey = TeamTrustState::MissingKey{7, "q2h+/Z=="};
    }));
    UpgradeSection* upgrade = section->upgradeSection();
    EXPECT_TRUE(shows(upgrade, "7=q2h+/Z=="));
    upgrade->copyButton()->click();
    ASSERT_EQ(clip->given.size(), 1u);
    EXPECT_EQ(clip->given[0], std::make_pair(std::string("7=q2h+/Z=="), false));
    EXPECT_EQ(upgrade->copyButton()->accessibleName(), "Copied");
    // A new read of the team must not reset the button. `upgrade` is used again below, so the test
    // also relies on the read keeping this UpgradeSection instead of replacing it.
    reread(ws);
    EXPECT_EQ(section->upgradeSection()->copyButton()->accessibleName(), "Copied");

    ASSERT_TRUE(upgrade->stayButton());
    upgrade->stayButton()->click();
    // Redo shows because `ws` is an admin by default.
    EXPECT_EQ(upgrade->shown(), (std::vector<Element>{Element::missingKey, Element::redo}));
    // Staying is a choice of this screen: neither it nor the copy above may reach the backend.
    EXPECT_TRUE(trust->take().empty());
}

TEST_F(UpgradeTest, SwitchingToTheRedoneUpgrade) {
    auto section = top(migrated([](Migration& m) { m.redone = true; }));
    section->upgradeSection()->switchButton()->click();
    // Waits for the banner to leave, which shows that the new state has come back to the section,
    // before the call list is compared.
    settle([&] { return section->upgradeSection()->shown() == std::vector<Element>{Element::redo}; });
    EXPECT_EQ(trust->take(), (std::vector<std::string>{"switchToRedoneUpgrade t1"}));
}

// The plan's people, the notes in their order, then the upgrade: the sheet
// closes and the card goes.
TEST_F(UpgradeTest, UpgradingAnOlderTeam) {
    struct Case {
        UpgradePlan plan;
        QStringList notes;
    };
    const std::vector<Case> cases = {
        {plan(3), {}},
        {plan(1), {}},
        {plan(2,
              [](UpgradePlan& p) {
                  p.leftOut = {"eve@example.com", "fay@example.com"};
                  p.rotates = true;
                  p.writerIsOwner = false;
              }),
         {"Left out, to invite again afterwards: eve@example.com, fay@example.com.",
          "Someone was taken out recently: the upgrade also makes the new key.",
          "ann@example.com confirms it when their Tarnu next opens."}},
    };
    for (const auto& c : cases) {
        // Stored first, since the sheet asks for the plan when it opens.
        trust->preview->setPlan(ws.id, c.plan);
        // Puts the team back to unsigned, as the round before ended with it signed.
        auto section = top(unsigned_());
        // A stale error, so that the check further down proves that opening the sheet clears it.
        model->setLastError(std::string("left by another screen"));
        section->upgradeSection()->upgradeButton()->click();
        auto* sheet = section->sheet().open<UpgradeSheet>();
        ASSERT_TRUE(sheet);
        EXPECT_FALSE(model->lastError());
        // Read before the event loop runs again, while the plan is still on its way: nobody can
        // agree to a list they haven't seen.
        EXPECT_FALSE(sheet->upgradeButton()->isEnabled());
        settle([&] { return sheet->plan().has_value(); });
        EXPECT_EQ(plainText(sheet->frame()->title()->runs()), "These " + QString::number(c.plan.people.size()) +
                                                                  " people and keys become Northwind's signed history");
        EXPECT_EQ(sheet->notes(), c.notes);
        for (const auto& person : c.plan.people) EXPECT_TRUE(shows(sheet, QString::fromStdString(person.email)));
        // Clears what loading the plan noted, which leaves the upgrade call alone in the list
        // compared below.
        trust->take();
        sheet->upgradeButton()->click();
        // Disabled at once, before the upgrade has finished, so a second press can't start
        // another.
        EXPECT_FALSE(sheet->upgradeButton()->isEnabled());
        // `sheet` must not be used after this wait, because the sheet has closed; the checks below
        // go through the section and the recorded calls.
        settle([&] { return !section->sheet().current(); });
        // The call carries the number of people in the plan the person saw: plan(3) is noted as
        // "upgrade t1 3".
        EXPECT_EQ(trust->take(), (std::vector<std::string>{"upgrade t1 " + std::to_string(c.plan.people.size())}));
        EXPECT_TRUE(stored(ws).signed_);
        // Written by an admin, the owner's confirmation is then awaited.
        const std::vector<Element> after = c.plan.writerIsOwner ? std::vector<Element>{Element::redo}
                                                                : std::vector<Element>{Element::waiting, Element::redo};
        EXPECT_EQ(section->upgradeSection()->shown(), after);
    }
}

TEST_F(UpgradeTest, AFailedPlanShowsTheErrorAndNoSpinner) {
    // No plan stored: the preview refuses.
    auto section = top(unsigned_());
    section->upgradeSection()->upgradeButton()->click();
    auto* sheet = section->sheet().open<UpgradeSheet>();
    // The error is the sign that loading has ended; waiting for the plan would run into the
    // time-out.
    settle([&] { return model->lastError().has_value(); });
    // Without a plan there is no count to name, so the title stays in its general form.
    EXPECT_EQ(plainText(sheet->frame()->title()->runs()), "Upgrade Northwind");
    // The missing plan alone must not keep the spinner going, or a refusal would look like endless
    // loading.
    EXPECT_FALSE(sheet->spinner());
    EXPECT_TRUE(sheet->frame()->error());
    EXPECT_FALSE(sheet->upgradeButton()->isEnabled());
}

// With differences "Confirm" waits for the switch, also when it is turned
// off again; without them it goes at once and accepts nothing.
TEST_F(UpgradeTest, ConfirmingIsHeldBackUntilTheDifferencesWereChecked) {
    ws.role = Role::owner;
    for (bool differences : {true, false}) {
        SCOPED_TRACE(differences);
        trust->preview->setPlan(ws.id, plan(2));
        auto section = top(migrated([&](Migration& m) {
            // Both fields are needed for a true picture: the first brings up the confirm card, the
            // second makes the check of the stored state at the end mean something.
            m.ownerShouldConfirm = true;
            m.confirmed = false;
            if (differences) m.differences = {"bo@example.com's key differs from the team's list"};
        }));
        section->upgradeSection()->confirmButton()->click();
        auto* sheet = section->sheet().open<ConfirmUpgradeSheet>();
        ASSERT_TRUE(sheet);
        settle([&] { return sheet->list().has_value(); });
        // Leaves the list empty, so the check after the held-back press sees just what that press
        // did.
        trust->take();
        // The switch exists just when there are differences to look at; otherwise the pointer is
        // null and must not be clicked.
        ASSERT_EQ(sheet->lookedSwitch() != nullptr, differences);
        if (differences) {
            EXPECT_TRUE(shows(sheet, "bo@example.com's key differs from the team's list."));
            EXPECT_FALSE(sheet->confirmButton()->isEnabled());
            sheet->lookedSwitch()->click();
            EXPECT_TRUE(sheet->confirmButton()->isEnabled());
            sheet->lookedSwitch()->click();
            EXPECT_FALSE(sheet->confirmButton()->isEnabled());
            // click() on a disabled Qt button does nothing, so no call may be noted.
            sheet->confirmButton()->click();
            EXPECT_TRUE(trust->take().empty());
            // The third press of the switch: on, off, and now on again, so that the press shared
            // by both rounds goes through.
            sheet->lookedSwitch()->click();
        }
        sheet->confirmButton()->click();
        settle([&] { return !section->sheet().current(); });
        // "accepting" is noted in the round with differences and left out in the other, so nothing
        // is accepted that the person wasn't shown.
        EXPECT_EQ(trust->take(),
                  (std::vector<std::string>{differences ? "confirmUpgrade t1 accepting" : "confirmUpgrade t1"}));
        EXPECT_TRUE(stored(ws).migration->confirmed);
    }
}

// Pictures of each card, the upgrade and confirm sheets with differences.
TEST_F(UpgradeTest, Renders) {
    struct Scene {
        const char* name;
        Role role;
        TeamTrustState state;
    };
    const std::vector<Scene> scenes = {
        {"upgrade-not-signed", Role::admin, unsigned_()},
        {"upgrade-not-signed-member", Role::member, unsigned_()},
        {"upgrade-redone-and-key", Role::admin, migrated([](Migration& m) {
             m.redone = true;
             m.missingKey = TeamTrustState::MissingKey{7, "q2h+/Z4TbX0Lw1PaIyq8m1xG3F0="};
         })},
        {"upgrade-confirm-and-differences", Role::owner, migrated([](Migration& m) {
             m.ownerShouldConfirm = true;
             m.confirmed = false;
             m.differences = {"bo@example.com isn't in the team's list",
                              "cy@example.com's key differs from the team's list"};
         })},
        {"upgrade-waiting", Role::member, migrated([](Migration& m) {
             m.confirmed = false;
             m.checked = true;
             m.provisional = {"bo@example.com", "cy@example.com"};
         })},
    };
    for (const auto& scene : scenes) {
        // Role and state are set before rendering, because the lambda builds a new section from
        // them for each colour scheme.
        ws.role = scene.role;
        show(ws, scene.state);
        renderBoth(
            [&] {
                auto section = std::make_unique<TeamTrustSection>(*this, ws, TeamTrustPart::top);
                section->setFixedWidth(560);
                return section;
            },
            scene.name);
    }
    // The tints and icon colours of the key and confirm cards.
    ws.role = Role::owner;
    // confirmed stays true here, and the confirm card is still there to be sampled: it follows
    // ownerShouldConfirm.
    show(ws, migrated([](Migration& m) {
             m.missingKey = TeamTrustState::MissingKey{7, "abc"};
             m.ownerShouldConfirm = true;
         }));
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const Appearance look = toAppearance(scheme);
        // The order matters: locals go in reverse, so the section is destroyed before the slot it
        // refers to, and the slot before its presenter.
        QWidget presenter;
        TrustSheetSlot slot(*this, ws, &presenter);
        UpgradeSection section(*this, ws, slot);
        // The section stands alone here, without a TeamTrustSection around it, so the test hands
        // it the state itself.
        section.setState(model->trust().at(ws.id));
        section.setFixedWidth(560);
        setAppearance(&section, look);
        showOffscreen(&section);
        // Lets pending layout and paint work finish; positions and pixels are read straight after.
        QApplication::processEvents();
        const QImage image = grabAlone(&section);
        // Turns a point inside a card into one of the section and reads it as a pixel, which needs
        // an image with one pixel per logical unit.
        auto at = [&](Element e, QPoint p) { return image.pixelColor(section.element(e)->mapTo(&section, p)); };
        // Four units from the card's left edge lies left of the box searched for the symbol, so
        // the bare tint is expected there.
        EXPECT_TRUE(near(at(Element::missingKey, {4, 30}), Palette::warnSoft.resolve(look)));
        EXPECT_TRUE(near(at(Element::ownerConfirm, {4, 30}), Palette::accentSoft.resolve(look)));
        // Somewhere in the symbol's box: its colour over the tint.
        auto inked = [&](Element e, AdaptiveColor ink, AdaptiveColor tint) {
            // The ink is blended over the tint first, as a translucent ink wouldn't appear in the
            // picture as its own colour.
            const QColor want = over(ink.resolve(look), tint.resolve(look));
            // Tries 20 rows of 18 pixels and is content with one match within 12, because the
            // symbol's exact shape and its softened edges aren't fixed.
            for (int y = 16; y < 36; ++y)
                for (int x = 16; x < 34; ++x)
                    if (near(at(e, {x, y}), want, 12)) return true;
            return false;
        };
        EXPECT_TRUE(inked(Element::missingKey, Palette::warn, Palette::warnSoft));
        EXPECT_TRUE(inked(Element::ownerConfirm, Palette::accent, Palette::accentSoft));
    }
    // The sheets, loaded, with differences.
    show(ws, migrated([](Migration& m) {
             m.ownerShouldConfirm = true;
             m.differences = {"bo@example.com isn't in the team's list",
                              "cy@example.com's key differs from the team's list"};
         }));
    trust->preview->setPlan(ws.id, plan(4, [](UpgradePlan& p) {
                                p.leftOut = {"eve@example.com"};
                                p.rotates = true;
                                p.writerIsOwner = false;
                                // Index 1 exists because plan(4) has already made its people when
                                // the change runs. The long address puts the row's handling of
                                // text that doesn't fit into the picture.
                                p.people[1].email =
                                    "a-very-long-address-that-does-not-fit-the-row@example-of-a-long-domain.com";
                            }));
    renderBoth(
        [&] {
            auto sheet = std::make_unique<UpgradeSheet>(*this, ws, [] {});
            // Waits inside the builder, so the picture shows the loaded list and not the loading
            // state; this happens once per scheme, on a new sheet.
            runUntil([&] { return sheet->plan().has_value(); });
            return sheet;
        },
        "upgrade-sheet");
    renderBoth(
        [&] {
            auto sheet = std::make_unique<ConfirmUpgradeSheet>(*this, ws, [] {});
            runUntil([&] { return sheet->list().has_value(); });
            return sheet;
        },
        "upgrade-confirm-sheet");
}

}  // namespace
}  // namespace tarnu::test
