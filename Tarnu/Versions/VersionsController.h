#pragma once

// The one versions panel: a small floating window for one drive file, opened
// by the file manager's "versions" request and by the comments panel. Opening
// it for another file closes the one before. Escape closes it, and so does
// losing focus while no job runs. A copy or restore still running when the
// panel closes goes on, with its model kept until it ends. Main thread only.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Versions/VersionsModel.h"

namespace tarnu {

// The floating panel: it takes the keyboard without a title bar; plain
// Escape (no Shift, Control, Alt or Meta held) runs `onCancel`.
class VersionsWindow : public QWidget {
  public:
    explicit VersionsWindow(std::function<void()> onCancel);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    std::function<void()> onCancel_;
};

class VersionsController : public QObject {
  public:
    static VersionsController& shared();

    // Set once by the root model; held weakly.
    void setUploader(std::weak_ptr<VersionsUploader> uploader) { uploader_ = std::move(uploader); }
    // Handed to every copy of later panels (tests keep copies off the desktop).
    void setCopyEnvironment(VersionCopy::Environment environment) { copy_ = std::move(environment); }

    // Closes any open panel, then opens one for `file` (none without an uploader).
    void show(const DriveFile& file);
    void close();

    VersionsWindow* panel() const { return panel_; }
    VersionsModel* model() const { return model_.get(); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::weak_ptr<VersionsUploader> uploader_;
    VersionCopy::Environment copy_;
    QPointer<VersionsWindow> panel_;
    std::shared_ptr<VersionsModel> model_;
    // Models of closed panels whose job still runs.
    std::vector<std::shared_ptr<VersionsModel>> finishing_;
};

}  // namespace tarnu
