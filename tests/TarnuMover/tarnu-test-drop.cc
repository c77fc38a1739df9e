// Both ends of a real drag on an X server, for the drop panel's XDND test:
//
//   tarnu-test-drop drag FILE...   a window at the screen's top left that
//                                  starts a drag of the files when pressed
//   tarnu-test-drop take FOLDER    the drop panel, open and waiting, whose
//                                  only drive is FOLDER
//
// Each says "ready" on standard error once its window is up, the taker with
// its panel's place; the taker then says each line it would log and "added"
// once an add ended, the source what became of its drag.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>
#include <cstdio>
#include <filesystem>

#include "Tarnu/Mover/MenuBarDrop.h"
#include "Tarnu/Store/DriveScope.h"

namespace {

namespace fs = std::filesystem;

class Source final : public QWidget {
  public:
    explicit Source(QList<QUrl> urls) : urls_(std::move(urls)) {
        setWindowFlags(Qt::FramelessWindowHint);
        setGeometry(0, 0, 200, 200);
    }

  protected:
    void mousePressEvent(QMouseEvent*) override {
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls(urls_);
        drag->setMimeData(data);
        const Qt::DropAction done = drag->exec(Qt::CopyAction);
        std::fprintf(stderr, "dragged %s\n", done == Qt::CopyAction ? "copy" : "nothing");
        std::fflush(stderr);
    }

  private:
    QList<QUrl> urls_;
};

class Host final : public tarnu::DropHost {
  public:
    explicit Host(fs::path root) : root_(std::move(root)) {}
    std::vector<Drive> personalDrives() override { return {{tarnu::DriveScope::main.id, "Tarnu", true, false, root_}}; }
    std::vector<Drive> teamDrives() override { return {}; }
    bool onboarded() override { return true; }
    std::optional<fs::path> mountURL(const tarnu::UUID&) override { return root_; }
    void connectMain(std::function<void()> done) override { done(); }
    std::vector<std::string> recentUploadPaths() override { return {}; }
    std::optional<tarnu::DriveCatalog> catalog(const tarnu::UUID&) override { return std::nullopt; }
    fs::path ownDefaults() override { return root_.parent_path() / "config"; }
    void log(std::string_view line) override {
        std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
        std::fflush(stderr);
    }

  private:
    fs::path root_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() >= 3 && arguments[1] == QLatin1String("drag")) {
        QList<QUrl> urls;
        for (qsizetype i = 2; i < arguments.size(); ++i) urls << QUrl::fromLocalFile(arguments[i]);
        Source source(urls);
        source.show();
        std::fprintf(stderr, "ready\n");
        std::fflush(stderr);
        return app.exec();
    }
    if (arguments.size() == 3 && arguments[1] == QLatin1String("take")) {
        tarnu::MenuBarDrop drop(std::make_unique<Host>(arguments[2].toStdString()));
        QObject::connect(&drop, &tarnu::MenuBarDrop::addFinished, [] {
            std::fprintf(stderr, "added\n");
            std::fflush(stderr);
        });
        drop.open();
        std::fprintf(stderr, "ready %d %d\n", drop.panel()->x(), drop.panel()->y());
        std::fflush(stderr);
        return app.exec();
    }
    std::fprintf(stderr, "usage: tarnu-test-drop drag FILE... | take FOLDER\n");
    return 2;
}
