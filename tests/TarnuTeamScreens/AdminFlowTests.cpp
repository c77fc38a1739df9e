#include <QAction>
#include <QApplication>
#include <QLineEdit>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Teams/Screens/InviteRow.h"
#include "Tarnu/Teams/Screens/MemberRow.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "TeamScreensTest.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

// An admin's round, through the real widgets and their menus over the team
// model: the list follows the model's reloads as the pane does.
class AdminFlowTest : public TeamScreensTest {
  protected:
    void SetUp() override {
        TeamScreensTest::SetUp();
        {
            std::lock_guard guard(service->lock);
            service->people["t1"] = {person("me", Role::admin), person("o", Role::owner), person("mia", Role::member)};
        }
        load(ws);
        rows = std::make_unique<MemberRows>(*this, MemberRow::Pick{}, MemberRow::Pick{});
        reload();
        QObject::connect(model.get(), &TeamsModel::membersChanged, rows.get(), [this] { reload(); });
        showOffscreen(rows.get());
    }
    void reload() { rows->reload(ws, model->members().at("t1"), "me"); }
    MemberRow* rowOf(const std::string& id) {
        for (auto* row : rows->rows())
            if (row->member().id == id) return row;
        return nullptr;
    }
    void choose(const std::string& id, int index) { rowOf(id)->picker()->menu()->actions()[index]->trigger(); }
    std::vector<std::string> roleChanges() {
        std::lock_guard guard(service->lock);
        return service->roleChanges;
    }

    TeamWorkspace ws = sampleTeam(Role::admin);
    std::unique_ptr<MemberRows> rows;
};

// Two quick choices end on the later one, even though the first is slower
// at the service; the picker moves only once the reload has it.
TEST_F(AdminFlowTest, TwoQuickRoleChoicesEndOnTheLater) {
    choose("mia", 0);  // Viewer
    choose("mia", 2);  // Admin, while the first still runs
    EXPECT_EQ(rowOf("mia")->picker()->current(), 1);
    ASSERT_TRUE(runUntil([&] { return roleChanges().size() == 2 && !RoleChanges::of(*model).running("t1", "mia"); }));
    drain();
    EXPECT_EQ(roleChanges(), (std::vector<std::string>{"viewer", "admin"}));
    EXPECT_EQ(rowOf("mia")->member().role, Role::admin);
    EXPECT_EQ(rowOf("mia")->picker()->current(), 2);
    EXPECT_FALSE(model->lastError());
}

// A refusal leaves the picker on the old role and its sentence in the
// model's last error; the row closed mid-change crashes nothing.
TEST_F(AdminFlowTest, ARefusalLeavesThePickerAndAClosedRowIsSafe) {
    service->refuseRoles = true;
    choose("mia", 0);
    ASSERT_TRUE(runUntil([&] { return model->lastError().has_value(); }));
    drain();
    EXPECT_EQ(model->lastError(), "There's no team called Northwind.");
    EXPECT_EQ(rowOf("mia")->picker()->current(), 1);
    EXPECT_EQ(rowOf("mia")->member().role, Role::member);

    service->refuseRoles = false;
    choose("mia", 0);
    rows.reset();
    ASSERT_TRUE(runUntil([&] { return !RoleChanges::of(*model).running("t1", "mia"); }));
    drain();
    EXPECT_EQ(model->members().at("t1")[2].role, Role::viewer);
    EXPECT_FALSE(model->lastError());
}

// Invites from the row beside the list: the link alone on the clipboard,
// marked secret; the fingerprint copied from the menu is not marked.
TEST_F(AdminFlowTest, InvitesAndTheFingerprintReachTheClipboardAsTheyShould) {
    InviteRow invite(*this, ws);
    showOffscreen(&invite);
    invite.field()->setText("zoe@example.com");
    invite.sendButton()->click();
    ASSERT_TRUE(runUntil([&] { return !invite.working(); }));
    EXPECT_EQ(invite.message(), "Link copied. Send it to zoe@example.com privately.");
    invite.field()->setText("ann@example.com");
    invite.otherButton()->click();
    ASSERT_TRUE(runUntil([&] { return !invite.working(); }));
    EXPECT_EQ(invite.message(), "Invite sent to ann@example.com. When they accept, they'll read you a six-digit code.");

    for (QAction* action : rowOf("mia")->moreMenu()->actions())
        if (action->text() == "Copy key fingerprint") action->trigger();
    EXPECT_EQ(clip->given,
              (std::vector<std::pair<std::string, bool>>{
                  {"https://tarnu.app/i/AAAAAAAAAAAAAAAAAAAAAA#secret-key", true}, {"A1B2 C3D4 E5F6 0718", false}}));
    if (const char* out = std::getenv("TARNU_RENDER_OUT")) {
        auto shown = std::make_unique<InviteRow>(*this, ws);
        shown->setFixedWidth(620);
        shown->field()->setText("new@example.com");
        renderImage(std::move(shown), ColorScheme::light).save(QString::fromUtf8(out) + "/invite-ready.png");
        shown = std::make_unique<InviteRow>(*this, std::nullopt);
        shown->setFixedWidth(620);
        renderImage(std::move(shown), ColorScheme::dark).save(QString::fromUtf8(out) + "/invite-none-dark.png");
    }
}

}  // namespace
}  // namespace tarnu::test
