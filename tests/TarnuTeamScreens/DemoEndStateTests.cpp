/*
 * Plays an admin's session through the member rows and the invite row against the demo service,
 * then checks the model's state, the clipboard and the drawn pixels. The fixture seeds a team of
 * three and loads it into the model before the test body runs. The test passes the model's members
 * to the rows through reload, so a change shows up in two stages: the model settles first, then
 * the rows are filled again. The steps build on each other: the role change, the removal and the
 * invites together make the end state that is drawn.
 */
#include <QApplication>
#include <QLineEdit>
#include <cstdlib>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Teams/Screens/InviteRow.h"
#include "Tarnu/Teams/Screens/MemberRow.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TeamScreensTest.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

// The admin's round of the real-service flow played against the demo team
// service: a role change, a change the service refuses, a link and an e-mail
// invite. The end state is drawn light and dark and read back.
class DemoEndStateTest : public TeamScreensTest {
  protected:
    void SetUp() override {
        TeamScreensTest::SetUp();
        makeModel(demo);
        model->setMe(TeamsModel::Me{"u-me", "me@example.com"});
        ws = demo->seed(
            "Northwind", Role::owner, "me@example.com",
            {member("u-me", "me@example.com", Role::owner, "Ada Lovelace"),
             member("u-bo", "bo@example.com", Role::member), member("u-cy", "cy@example.com", Role::member)});
        bool done = false;
        // The callback writes to a local by reference, so each load is waited for before the next
        // begins. A fatal failure here keeps the test body from running.
        model->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        done = false;
        model->loadPeople(ws, [&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    static TeamMember member(std::string id, std::string email, Role role, std::optional<std::string> name = {}) {
        TeamMember made;
        made.id = std::move(id);
        made.email = std::move(email);
        made.role = role;
        made.name = std::move(name);
        made.joinedAt = Date(std::chrono::seconds(1741089600));
        made.keyFingerprint = "5D1E 07A3 C94B 2F68";
        return made;
    }
    // Gives null when no row has the id. The pointer is looked up again after a reload rather than
    // kept across it.
    MemberRow* rowOf(MemberRows& rows, const std::string& id) {
        for (auto* row : rows.rows())
            if (row->member().id == id) return row;
        return nullptr;
    }
    // Waits for this one member's change to stop running, then refills the rows from the model. A
    // timeout ends only this helper, and the calling test carries on.
    void settle(MemberRows& rows, const std::string& id) {
        ASSERT_TRUE(runUntil([&] { return !RoleChanges::of(*model).running(ws.id, id); }));
        drain();
        rows.reload(ws, model->members().at(ws.id), "u-me");
    }

    std::shared_ptr<PreviewTeamService> demo =
        std::make_shared<PreviewTeamService>(PreviewTeamService::Me{"u-me", "me@example.com"});
    TeamWorkspace ws;
};

TEST_F(DemoEndStateTest, TheAdminsRoundEndsAsDrawnLightAndDark) {
    MemberRows rows(*this, MemberRow::Pick{}, MemberRow::Pick{});
    rows.reload(ws, model->members().at(ws.id), "u-me");
    ASSERT_TRUE(rowOf(rows, "u-bo") && rowOf(rows, "u-bo")->picker());
    // The third menu entry is the one that makes Bo an admin, as the role check at the end
    // confirms.
    rowOf(rows, "u-bo")->picker()->menu()->actions()[2]->trigger();
    settle(rows, "u-bo");
    EXPECT_FALSE(model->lastError());

    // Cy left on the service's side; the stale row's change is refused with
    // the service's sentence and its picker stays where it was.
    demo->remove(member("u-cy", "cy@example.com", Role::member), ws);
    const int before = rowOf(rows, "u-cy")->picker()->current();
    rowOf(rows, "u-cy")->picker()->menu()->actions()[0]->trigger();
    // settle() would also reload the rows, and the picker check below needs Cy's stale row still
    // in place.
    ASSERT_TRUE(runUntil([&] { return !RoleChanges::of(*model).running(ws.id, "u-cy"); }));
    drain();
    EXPECT_EQ(model->lastError(), "cy@example.com isn't in this team.");
    EXPECT_EQ(rowOf(rows, "u-cy")->picker()->current(), before);
    model->setLastError(std::nullopt);

    InviteRow invite(*this, ws);
    showOffscreen(&invite);
    invite.field()->setText("dee@example.com");
    invite.sendButton()->click();
    ASSERT_TRUE(runUntil([&] { return !invite.working(); }));
    ASSERT_EQ(clip->given.size(), 1u);
    EXPECT_TRUE(clip->given[0].second);
    // Searching backwards from position 0 can match only at the start, so 0 means the text begins
    // with this prefix and any other result fails.
    EXPECT_EQ(clip->given[0].first.rfind("https://tarnu.app/i/", 0), 0u) << clip->given[0].first;
    invite.field()->setText("eve@example.com");
    invite.otherButton()->click();
    ASSERT_TRUE(runUntil([&] { return !invite.working(); }));
    EXPECT_EQ(invite.message(), "Invite sent to eve@example.com. When they accept, they'll read you a six-digit code.");
    EXPECT_FALSE(invite.messageIsError());

    // The end state: Bo an admin, Cy gone after the reload, me marked.
    drain();
    rows.reload(ws, model->members().at(ws.id), "u-me");
    // Three seeded members less Cy leaves two; the invited dee and eve have not accepted, so they
    // add no rows.
    ASSERT_EQ(rows.rows().size(), 2u);
    MemberRow* bo = rowOf(rows, "u-bo");
    ASSERT_TRUE(bo && bo->picker());
    EXPECT_EQ(bo->member().role, Role::admin);
    EXPECT_EQ(bo->picker()->items()[bo->picker()->current()], "Admin");
    MemberRow* me = rowOf(rows, "u-me");
    ASSERT_TRUE(me && me->line()->youChip());
    EXPECT_EQ(me->line()->title()->runs(), (TextRuns{{"Ada Lovelace", false}}));
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const Appearance look = toAppearance(scheme);
        rows.resize(620, rows.sizeHint().height());
        setAppearance(&rows, look);
        showOffscreen(&rows);
        QApplication::processEvents();
        const QImage image = grabAlone(&rows);
        // The image is a grab of the rows widget, so points inside nested widgets are mapped to
        // its coordinates before a pixel is read.
        auto centre = [&](QWidget* w) { return w->mapTo(&rows, w->rect().center()); };
        // Three points in from the left edge at half height, to read the chip's fill instead of
        // its label.
        auto leftInside = [&](QWidget* w) { return w->mapTo(&rows, QPoint(3, w->height() / 2)); };
        EXPECT_TRUE(
            near(image.pixelColor(centre(me->line()->picture()) + QPoint(0, -10)), Palette::solid.resolve(look)));
        EXPECT_TRUE(
            near(image.pixelColor(centre(bo->line()->picture()) + QPoint(0, -10)), Palette::fillStrong.resolve(look)));
        EXPECT_TRUE(near(image.pixelColor(leftInside(me->line()->youChip())), Palette::goodSoft.resolve(look)));
        // Pictures are written only when the variable names a folder, and the checks above do not
        // depend on it.
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            image.save(QString::fromUtf8(out) + (scheme == ColorScheme::dark ? "/demo-dark.png" : "/demo-light.png"));
    }
}

}  // namespace
}  // namespace tarnu::test
