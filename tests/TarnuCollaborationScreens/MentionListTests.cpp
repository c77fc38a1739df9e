// The mention list and the person avatar of the comments panel, drawn off
// screen in light and dark over a thread model loaded from stand-in services.

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>

#include "Tarnu/Account/PhotoStore.h"
#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Collaboration/Screens/MentionList.h"
#include "Tarnu/Collaboration/Screens/PersonAvatar.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCollaboration/CommentThreadFakes.h"
#include "TarnuDesign/DesignTest.h"
#include "support/IdleMounter.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

// The file whose comment thread every test loads. The parse result is dereferenced unchecked, so
// the text has to stay a well-formed UUID.
const UUID fileA = *UUID::parse("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");

TeamMember person(std::string id, std::string email, std::optional<std::string> name = std::nullopt) {
    TeamMember m;
    m.id = std::move(id);
    m.email = std::move(email);
    m.name = std::move(name);
    return m;
}

// Flattens a grab onto the opaque canvas colour of the scheme. This matters for reading pixels: a
// half-transparent pixel otherwise gives back its full colour with a lower alpha, and fading would
// not show in red or blue.
QImage onCanvas(const QImage& image, ColorScheme scheme) {
    QImage shown(image.size(), QImage::Format_ARGB32_Premultiplied);
    QColor canvas = Palette::canvas.resolve(toAppearance(scheme));
    canvas.setAlpha(255);
    shown.fill(canvas);
    QPainter painter(&shown);
    painter.drawImage(0, 0, image);
    return shown;
}

// A square photo of one colour, as the photo store would hold it.
QImage photoOf(QColor colour) {
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

class MentionListTest : public DesignTest {
  protected:
    MentionListTest()
        : container("TARNU_CONTAINER", (folder.path() / "container").string()), mounter(folder.path() / "source") {
        for (const char* made : {"container", "source"}) fs::create_directories(folder.path() / made);
        // Both photos have one colour, so the avatar test can compare a member with a former
        // member by opacity alone. The key pairs a person with a photo id, and "p1" has to match
        // the photo loadAs gives Ann.
        photos.store({}, photoOf(QColor(0xD0, 0x40, 0x30)), PhotoStore::key("u-ann", "p1"));
        photos.store({}, photoOf(QColor(0xD0, 0x40, 0x30)), PhotoStore::key("u-gone", "p9"));
    }

    std::shared_ptr<CommentsModel> loadAs(TeamWorkspace::Role role) {
        TeamWorkspace design;
        design.id = "t1";
        design.name = "Design";
        design.role = role;
        people->teams = {design};
        TeamMember ann = person("u-ann", "ann@example.com", "Ann Lee");
        ann.photo = "p1";
        // Seven people including the signed-in one, which leaves six to suggest. That fills the
        // list for a member, while for an admin "@team" takes a place and Flo Marsh drops out.
        people->people["t1"] = {person("u-me", "me@example.com"),
                                ann,
                                person("u-bo", "bo@example.com", "Bo Chen"),
                                person("u-cy", "cy.west@example.com"),
                                person("u-di", "di@example.com", "Di Park"),
                                person("u-ed", "ed@example.com", "Ed Stone"),
                                person("u-flo", "flo@example.com", "Flo Marsh")};
        app = std::make_unique<ThreadApp>(folder.path(), folder.path() / "container", mounter, people,
                                          std::make_shared<FolderMounts>(folder.path()),
                                          TeamsModel::Me{"u-me", "me@example.com"});
        app->collab->setOverride(CollabService::of(service));
        return app->load(DriveFile{DriveScope{TeamRules::driveScopeID("t1", DriveInfo::mainId)}, fileA});
    }

    // Appearance, clock and pending events come before the grab, so the image shows the view after
    // they have taken effect. The returned image is the bare grab; only the saved copy is laid on
    // the canvas.
    QImage draw(QWidget* view, ColorScheme scheme, const std::string& name) {
        setAppearance(view, toAppearance(scheme));
        clock().advance(2);
        QApplication::processEvents();
        QImage image = grabAlone(view);
        // Pictures are written only when the variable names a folder, for example as
        // mention-list-dark.png. Saving does not create the folder, and a failed save does not
        // fail the test.
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            onCanvas(image, scheme)
                .save(QString::fromUtf8(out) + "/" + QString::fromStdString(name) +
                      (scheme == ColorScheme::dark ? "-dark.png" : "-light.png"));
        return image;
    }

    // Order matters here: container and mounter are built from the folder's path, so it comes
    // first, and app comes last so that it is destroyed before what it was given.
    TemporaryFolder folder;
    ScopedEnvironment container;
    IdleMounter mounter;
    PhotoStore photos{std::nullopt};
    std::shared_ptr<PeopleService> people = std::make_shared<PeopleService>();
    std::shared_ptr<ThreadService> service = std::make_shared<ThreadService>();
    std::unique_ptr<ThreadApp> app;
};

// Reads the rows as they are at the call, top to bottom, so it has to be called again after each
// change of draft.
std::vector<std::string> names(const MentionList& list) {
    std::vector<std::string> out;
    for (auto* row : list.rows()) out.push_back(row->accessibleName().toStdString());
    return out;
}

TEST_F(MentionListTest, AdminSeesTheTeamFirstAndTheHighlightedRowOnItsTile) {
    auto model = loadAs(TeamWorkspace::Role::admin);
    MentionList list(model.get(), &photos);
    // Set before the draft makes the list visible, so that showing it opens no window on the
    // screen.
    list.setAttribute(Qt::WA_DontShowOnScreen);
    list.resize(340, 10);
    EXPECT_TRUE(list.isHidden());
    model->setDraft("Thanks @");
    // The height is taken again once the draft has filled the list, as the 10 pixels set above
    // were only a placeholder; the width never goes below 340.
    list.resize(list.sizeHint().width() < 340 ? 340 : list.sizeHint().width(), list.sizeHint().height());
    EXPECT_FALSE(list.isHidden());
    EXPECT_EQ(names(list), (std::vector<std::string>{"@team", "Ann Lee", "Bo Chen", "Cy West", "Di Park", "Ed Stone"}));
    model->moveHighlight(1);
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QImage image = draw(&list, scheme, "mention-list");
        // The highlighted row (the second) has the tile behind it; the first
        // has none.
        const QRect second =
            list.rows()[1]->geometry().translated(list.rows()[1]->parentWidget()->mapTo(&list, QPoint()));
        const QRect first =
            list.rows()[0]->geometry().translated(list.rows()[0]->parentWidget()->mapTo(&list, QPoint()));
        // Both samples lie 6 pixels in from the right edge at mid-height, so that only the tile
        // should tell them apart. A name long enough to reach that point would upset the
        // comparison.
        const QColor onTile = image.pixelColor(second.right() - 6, second.center().y());
        const QColor offTile = image.pixelColor(first.right() - 6, first.center().y());
        EXPECT_NE(onTile, offTile);
    }
}

TEST_F(MentionListTest, MemberSeesSixPeopleAndAPickWritesTheTokenAndASpace) {
    auto model = loadAs(TeamWorkspace::Role::member);
    MentionList list(model.get(), &photos);
    list.setAttribute(Qt::WA_DontShowOnScreen);
    model->setDraft("Ping @");
    EXPECT_EQ(names(list).size(), 6u);
    EXPECT_EQ(names(list).front(), "Ann Lee");
    model->setDraft("Ping @te");
    // Either no match or some other first row will do; the empty check also keeps front() off an
    // empty vector.
    EXPECT_TRUE(names(list).empty() || names(list).front() != "@team");
    model->setDraft("Ping @cy");
    // Asserted rather than expected, because the click below needs a first row.
    ASSERT_EQ(names(list), std::vector<std::string>{"Cy West"});
    list.rows()[0]->click();
    // The pick replaces the typed "@cy" with the part of the address before the @ sign, not the
    // shown name. The space after it ends the mention, which empties the suggestions and hides the
    // list.
    EXPECT_EQ(model->draft(), "Ping @cy.west ");
    EXPECT_TRUE(model->suggestions().empty());
    EXPECT_TRUE(list.isHidden());
}

TEST_F(MentionListTest, AvatarInitialsAndAFormerMemberAtHalfOpacity) {
    EXPECT_EQ(PersonAvatar::initialOf(""), "?");
    EXPECT_EQ(PersonAvatar::initialOf("ann"), "A");
    // An accented letter is raised to its capital too, not only ASCII ones.
    EXPECT_EQ(PersonAvatar::initialOf(QString::fromUtf8("\u00E9lodie")), QString::fromUtf8("\u00C9"));

    auto row = std::make_unique<QWidget>();
    auto* line = new QHBoxLayout(row.get());
    line->setContentsMargins(6, 6, 6, 6);
    auto* unnamed = new PersonAvatar("", 26, false, std::nullopt, std::nullopt, &photos);
    auto* member = new PersonAvatar("Ann Lee", 26, false, QString("u-ann"), QString("p1"), &photos);
    // Only a former member with a photo is faded. The one without stays at full opacity and is
    // marked by its ink and fill instead.
    auto* former = new PersonAvatar("Gone Person", 26, true, QString("u-gone"), QString("p9"), &photos);
    auto* formerPlain = new PersonAvatar("Old Friend", 26, true, QString("u-old"), std::nullopt, &photos);
    // Adding an avatar to the row's layout makes the row its parent, so the row deletes all four.
    for (auto* avatar : {unnamed, member, former, formerPlain}) line->addWidget(avatar);
    EXPECT_EQ(unnamed->look().initial, "?");
    EXPECT_EQ(member->opacity(), 1.0);
    EXPECT_EQ(former->opacity(), 0.5);
    EXPECT_EQ(formerPlain->opacity(), 1.0);
    EXPECT_EQ(formerPlain->look().ink, Palette::inkTertiary);
    EXPECT_EQ(formerPlain->look().fill, Palette::fill);
    row->resize(row->sizeHint());
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QImage image = onCanvas(draw(row.get(), scheme, "person-avatars"), scheme);
        const QColor full = image.pixelColor(member->geometry().center());
        const QColor half = image.pixelColor(former->geometry().center());
        // The same photo, drawn half through the canvas.
        EXPECT_GT(full.red() - full.blue(), 100);
        // The photo's red less blue is 0xD0 - 0x30 = 160. At half opacity that becomes 80 plus
        // half the canvas's own difference, below the limit of 160 - 40 = 120 as long as the
        // canvas is close to grey.
        EXPECT_LT(half.red() - half.blue(), full.red() - full.blue() - 40);
    }
}

}  // namespace
}  // namespace tarnu::test
