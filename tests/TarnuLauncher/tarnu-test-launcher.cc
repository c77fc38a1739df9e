// The launcher in a real window on an X server, for the typing trial:
//
//   tarnu-test-launcher MOUNTPOINT APPLICATIONS
//
// The main drive is the one tarnu-fs serves at MOUNTPOINT (its catalogue is
// in $TARNU_CONTAINER); APPLICATIONS is an (empty) folder of desktop entries.
// Alt+Space opens and closes the panel through the application's own hot
// key; files open through the xdg-open first on PATH. The program says
// "ready" on standard error once the key is bound, then a line whenever what
// a person sees changes:
//
//   state shown=1 focused=1 field=<text> rows=[title][title] selected=<title> empty=<line>
//
// `focused` is whether the field holds the keyboard focus of the active
// window; `rows` are the titles the drawn row views paint, top to bottom;
// `empty` is the empty line when it shows, "-" when it does not, and it is
// marked "(rich)" should it ever be read as markup.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <string>

#include "FakeLauncherHost.h"
#include "Tarnu/Launcher/LauncherController.h"
#include "Tarnu/Launcher/LauncherHotKey.h"
#include "Tarnu/Launcher/LauncherPanel.h"
#include "Tarnu/Launcher/LauncherRowView.h"
#include "Tarnu/Launcher/LauncherView.h"

namespace {

using namespace tarnu;

std::string seen(LauncherController& controller) {
    LauncherPanel* panel = controller.panel();
    LauncherView* view = panel->view();
    const bool shown = panel->isVisible();
    const bool focused = shown && panel->isActiveWindow() && QApplication::focusWidget() == view->field();
    std::string line = "state shown=" + std::to_string(shown) + " focused=" + std::to_string(focused) +
                       " field=" + view->field()->text().toStdString() + " rows=";
    std::string selected = "-";
    WindowedList* list = view->list();
    if (list->isVisible())
        for (int i = 0; i < static_cast<int>(list->items().size()); ++i)
            if (auto* row = qobject_cast<LauncherRowView*>(list->cellFor(i))) {
                line += "[" + row->title().toStdString() + "]";
                if (row->selected()) selected = row->title().toStdString();
            }
    line += " selected=" + selected + " empty=";
    QLabel* empty = view->emptyLine();
    if (!empty->isVisible())
        line += "-";
    else
        line += empty->text().toStdString() + (empty->textFormat() == Qt::PlainText ? "" : " (rich)");
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tarnu-test-launcher MOUNTPOINT APPLICATIONS\n");
        return 2;
    }
    QApplication app(argc, argv);
    const std::filesystem::path point = argv[1];

    test::FakeHost host;
    host.mainMounted = true;
    host.mainPoint = point;
    host.hinting = false;
    LauncherModel::Options options;
    options.applications = std::make_shared<Applications>(std::vector<std::filesystem::path>{argv[2]});
    options.scanAtStart = false;
    options.platform = LauncherPlatform::standard();
    LauncherController controller(host, options);
    controller.setUp();
    LauncherHotKey key(controller);
    key.registerShortcut(HotKeyCombination::altSpace);
    if (!key.shortcutRegistered()) {
        std::fprintf(stderr, "cannot bind Alt+Space\n");
        return 1;
    }
    std::fprintf(stderr, "ready\n");

    // Said from the event loop, after the changes of one event have been drawn.
    std::string last;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        std::string now = seen(controller);
        if (now == last) return;
        last = now;
        std::fprintf(stderr, "%s\n", now.c_str());
    });
    watch.start(20);
    return app.exec();
}
