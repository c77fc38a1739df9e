// The launcher in a real window on an X server, for the typing trial:
//
//   tarnu-test-launcher MOUNTPOINT APPLICATIONS [--behind]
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
//
// With --behind the key is Ctrl+Alt+Space, a settings window with its
// search field is open behind, and the launcher's "Open Tarnu drive" opens a
// frameless panel with a field of its own that Escape closes, as the
// "Comments" action opens the comments panel. The state line then ends with
// " behind=<the settings search's text> panel=<1 while the panel shows>".
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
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

// A frameless window with a field, closed by Escape and dragged by its
// background: the comments panel's kind of window.
class FramelessPanel : public QWidget {
  public:
    FramelessPanel() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint) {
        setWindowTitle("Comments");
        auto* layout = new QVBoxLayout(this);
        field = new QLineEdit;
        layout->addWidget(field);
        setFixedSize(320, 120);
    }
    QLineEdit* field;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) return hide();
        QWidget::keyPressEvent(event);
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && windowHandle()) {
            windowHandle()->startSystemMove();
            return;
        }
        QWidget::mousePressEvent(event);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool behind = argc == 4 && std::string(argv[3]) == "--behind";
    if (argc != 3 && !behind) {
        std::fprintf(stderr, "usage: tarnu-test-launcher MOUNTPOINT APPLICATIONS [--behind]\n");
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
    key.registerShortcut(behind ? HotKeyCombination::controlAltSpace : HotKeyCombination::altSpace);
    if (!key.shortcutRegistered()) {
        std::fprintf(stderr, "cannot bind the hot key\n");
        return 1;
    }

    QWidget settings;
    QLineEdit* search = nullptr;
    FramelessPanel panel;
    if (behind) {
        settings.setWindowTitle("Settings");
        auto* layout = new QVBoxLayout(&settings);
        search = new QLineEdit;
        layout->addWidget(search);
        settings.setGeometry(100, 100, 600, 400);
        settings.show();
        settings.activateWindow();
        search->setFocus();
        panel.move(200, 200);
    }
    // With --behind, "Open Tarnu drive" opens the panel, as the launcher's
    // "Comments" action opens the comments panel while the launcher closes.
    auto openPanel = [&] {
        panel.show();
        panel.raise();
        panel.activateWindow();
        panel.field->setFocus();
    };
    std::fprintf(stderr, "ready\n");

    // Said from the event loop, after the changes of one event have been drawn.
    std::string last;
    QTimer watch;
    std::size_t callsSeen = 0;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (; behind && callsSeen < host.calls.size(); ++callsSeen)
            if (host.calls[callsSeen] == "open main") openPanel();
        std::string now = seen(controller);
        if (behind) now += " behind=" + search->text().toStdString() + " panel=" + std::to_string(panel.isVisible());
        if (now == last) return;
        last = now;
        std::fprintf(stderr, "%s\n", now.c_str());
    });
    watch.start(20);
    return app.exec();
}
