// The application's comments panel on a real display, for the test that types
// into it through the X server: a team drive mounted in $TARNU_CONTAINER, the
// application's collaboration engine over the thread model's stand-in
// services, and the file manager's "comments" request for one file. It
// prints "shown" once the thread has loaded, "sent=<text>" for each comment
// the panel sends and "closed" when the panel goes, then ends.

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <filesystem>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Teams/TeamRules.h"
#include "TarnuAppWidgets/AppWidgetsTest.h"
#include "TarnuCollaboration/CommentThreadFakes.h"
#include "support/IdleMounter.h"

using namespace tarnu;
using namespace tarnu::test;

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const std::filesystem::path root = *AppGroupContainer::location();
    const UUID file = *UUID::parse("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
    const UUID drive = TeamRules::driveScopeID("t1", DriveInfo::mainId);
    std::filesystem::create_directories(root / "source");

    auto people = std::make_shared<PeopleService>();
    TeamWorkspace team;
    team.id = "t1";
    team.name = "Design";
    team.role = TeamWorkspace::Role::member;
    people->teams = {team};
    TeamMember me;
    me.id = "u-me";
    me.email = "me@example.com";
    me.name = "Mia Park";
    people->people["t1"] = {me};
    auto service = std::make_shared<ThreadService>();

    IdleMounter mounter(root / "source");
    mountTeamDrive(mounter, drive, "t1", DriveInfo::mainId, root / "Design");
    DriveEntry entry = DriveEntry::newFile(file, "Plan.txt", std::nullopt, {});
    entry.state = DriveEntry::State::uploaded;
    DriveCatalog{{entry}}.save(DriveScope{drive});

    CommentsApp app(root, root, mounter, people, TeamsModel::Me{"u-me", "me@example.com"});
    app.start(nullptr, CollabService::of(service), {}, /*offscreen=*/false);
    app.requestComments({DriveScope{drive}, file});
    CommentsModel* model = CommentsApp::loadedModel();
    if (!model || !CommentsController::shared().panel()) {
        std::fprintf(stderr, "no panel\n");
        return 1;
    }
    std::fprintf(stderr, "shown\n");

    std::size_t told = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        CommentsModel* shown = CommentsController::shared().model();
        if (!shown) {
            std::fprintf(stderr, "closed\n");
            application.quit();
            return;
        }
        const auto& comments = shown->comments();
        for (; told < comments.size(); ++told)
            if (!shown->pending().count(comments[told].id))
                std::fprintf(stderr, "sent=%s\n", comments[told].text.c_str());
            else
                break;
    });
    watch.start(50);
    return application.exec();
}
