#pragma once

// The one comments panel: a floating window beside the file manager's front
// window showing one file's thread. Every way in (the file manager's menu,
// the launcher, a notification, an activity line) ends in `open`. Opening
// the file already shown only brings the panel forward; another file
// replaces panel and model. Escape (no Shift, Control, Alt or Meta) closes
// it unless the mention list is up; losing focus or another program coming
// forward does not. Main thread only.

#include <QKeyEvent>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Collaboration/Screens/CommentsView.h"
#include "Tarnu/Collaboration/Screens/FileManagerWindows.h"

namespace tarnu {

class PhotoStore;

// The panel's window: frameless and translucent, drawing no shadow of its
// own (the view draws its surface and shadow), at the normal level, dragged
// by its background. A plain Escape that reaches it runs `onCancel`, unless
// `keepOpen` says the mention list takes that Escape.
class CommentsWindow : public QWidget {
  public:
    CommentsWindow(std::function<void()> onCancel, std::function<bool()> keepOpen);
    // Escape without Shift, Control, Alt or Meta; keypad and Caps Lock do
    // not matter.
    static bool isPlainEscape(const QKeyEvent& event);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    std::function<void()> onCancel_;
    std::function<bool()> keepOpen_;
};

class CommentsController : public QObject {
  public:
    struct Options {
        CommentsModel::Options model;
        PhotoStore* photos = nullptr;
        // Opens the versions panel of a file (the shell hands in its own).
        std::function<void(const DriveFile&)> showVersions;
        // The window list the panel is placed by; none places it in the
        // corner. Unset: the session's.
        std::optional<std::shared_ptr<WindowList>> windows;
        QStringList fileManagers = FileManagerPlacement::defaultFileManagers();
        // Unset: the command line's choice.
        std::optional<CommentsView::Surface> surface;
        // Tests keep the panel off the desktop.
        bool offscreen = false;
    };

    static CommentsController& shared();
    CommentsController() = default;
    ~CommentsController() override;

    // Set by the root model; held weakly. While it is absent `open` does nothing.
    void setHost(std::weak_ptr<CommentsHost> host) { host_ = std::move(host); }
    std::shared_ptr<CommentsHost> host() const { return host_.lock(); }
    // Read by the next panel made; the one showing keeps its own.
    void setOptions(Options options) { options_ = std::move(options); }
    const Options& options() const { return options_; }

    // Does nothing without a host, and in an application without widgets
    // (the headless terminal session), which can show no panel.
    void open(const DriveFile& file);
    // Hides the panel and drops panel and model; a load still running ends
    // on the dropped model.
    void close();

    CommentsWindow* panel() const { return panel_; }
    CommentsModel* model() const { return model_.get(); }
    CommentsView* view() const { return view_; }

    // Where the panel's top-left corner goes for a panel of `size`, now.
    QPoint panelOrigin(QSize size) const;
    // The file manager's front window, or none.
    std::optional<QRect> fileManagerFrame() const;

  private:
    void show(std::shared_ptr<CommentsModel> model);

    std::weak_ptr<CommentsHost> host_;
    Options options_;
    QPointer<CommentsWindow> panel_;
    QPointer<CommentsView> view_;
    std::shared_ptr<CommentsModel> model_;
};

}  // namespace tarnu
