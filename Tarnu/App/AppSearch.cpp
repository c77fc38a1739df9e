#include "Tarnu/App/AppSearch.h"

#include <QCoreApplication>
#include <QPointer>

#include "Tarnu/App/AppModel.h"
#include "Tarnu/Launcher/LauncherController.h"
#include "Tarnu/Store/LabelBackfill.h"

namespace tarnu {

AppSearch::AppSearch(AppModel& model) : model_(model) {
    // The backfill reports from its worker; the pane hears it on this thread.
    QPointer<AppSearch> self(this);
    model_.labelBackfill().onChange([self] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (self) emit self->backfillChanged();
            },
            Qt::QueuedConnection);
    });
}

AppSearch::~AppSearch() { model_.labelBackfill().onChange({}); }

SearchSource::Backfill AppSearch::backfill() const {
    auto& backfill = model_.labelBackfill();
    return {static_cast<int>(backfill.pending().size()), backfill.downloadBytes(), backfill.running(), backfill.done(),
            backfill.total()};
}

void AppSearch::refreshBackfill() {
    model_.labelBackfill().refresh();
    emit backfillChanged();
}

void AppSearch::labelNow() {
    auto start = [this] {
        if (auto mountPoint = model_.mounter().state().mountedAt()) model_.labelBackfill().start(*mountPoint);
        emit backfillChanged();
    };
    if (model_.mounter().isMounted()) {
        start();
        return;
    }
    QPointer<AppSearch> self(this);
    model_.mounter().connect([self, start] {
        if (self) start();
    });
}

void AppSearch::stopLabelling() { model_.labelBackfill().cancel(); }

bool AppSearch::rebuildLauncherIndex() {
    // The launcher makes its model when it is set up; before that there is
    // no index to rebuild, and the first one is built fresh anyway.
    auto* launcher = dynamic_cast<LauncherController*>(&model_.launcher());
    auto* launcherModel = launcher ? launcher->model() : nullptr;
    if (!launcherModel) return false;
    // Without the stamp the refresh cannot find the index current.
    launcherModel->clearCatalogStamp();
    launcherModel->refreshIndex();
    return true;
}

}  // namespace tarnu
