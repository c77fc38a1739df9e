#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "Tarnu/MotionGallery/MotionGallery.h"

namespace {

bool hasArgument(int argc, char** argv, const char* wanted) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], wanted) == 0) return true;
    return false;
}

// The developer window of the design system's motion rules.
int runMotionGallery(int argc, char** argv) {
    QApplication app(argc, argv);
    QTimer::singleShot(500, &app, [] { tarnu::openMotionGallery(QCoreApplication::arguments()); });
    return app.exec();
}

}  // namespace

// The application grows here; until its model and screens exist it only
// identifies itself, or shows the design system's motion gallery.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("tarnu 0.1.0");
        return 0;
    }
    if (hasArgument(argc, argv, "--motion-gallery")) return runMotionGallery(argc, argv);
    std::puts(
        "Tarnu: an end-to-end-encrypted cloud drive. The application is not built yet; run scripts/test for the test "
        "suite.");
    return 0;
}
