#include "Tarnu/App/AppSearch.h"

#include <QCoreApplication>
#include <QPointer>

#include "Tarnu/App/AppModel.h"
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

}  // namespace tarnu
