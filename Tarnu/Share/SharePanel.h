#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "Tarnu/Share/ShareSheetView.h"

namespace tarnu {

// The floating panel that holds one sheet: frameless, kept on top, closed
// when it stops being the active window. Return and Enter make the link,
// Escape cancels; with a modifier they are handled as usual.
class SharePanel : public QWidget {
    Q_OBJECT

  public:
    static constexpr int width = ShareSheetView::width;
    static constexpr int height = ShareSheetView::height;

    SharePanel(std::unique_ptr<ShareSheetModel> model, std::function<void()> onCancel, QWidget* parent = nullptr);

    ShareSheetModel& model() const { return *model_; }
    ShareSheetView& view() const { return *view_; }
    // Run once the panel stops being the active window.
    std::function<void()> onDeactivate;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    std::unique_ptr<ShareSheetModel> model_;
    std::function<void()> onCancel_;
    ShareSheetView* view_ = nullptr;
};

}  // namespace tarnu
