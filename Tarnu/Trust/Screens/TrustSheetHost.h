#pragma once

// The one place a trust sheet is drawn from a `TrustSheet` value, and the
// slot each presenter keeps: one window-modal sheet at a time, which a value
// with another id replaces and a value with the same id leaves as it is.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "Tarnu/Trust/Screens/TrustSheet.h"
#include "TarnuCore/Teams/TeamTypes.h"

namespace tarnu {

class TeamScreensHost;

// Builds exactly one sheet for its value, all of the sheet's own
// state at its start, and adds no frame of its own.
class TrustSheetHost : public QWidget {
  public:
    TrustSheetHost(TeamScreensHost& host, TeamWorkspace ws, TrustSheet sheet, std::function<void()> onDone,
                   QWidget* parent = nullptr);
    const TrustSheet& value() const { return sheet_; }
    // The sheet drawn.
    QWidget* sheetView() const { return view_; }

  private:
    TrustSheet sheet_;
    QWidget* view_;
};

// A presenter's sheet slot. The sheet lives in a window-modal dialog over the
// presenter's window; its `onDone` and any other way of closing it empty the
// slot.
class TrustSheetSlot : public QObject {
  public:
    TrustSheetSlot(TeamScreensHost& host, TeamWorkspace ws, QWidget* presenter);
    ~TrustSheetSlot() override;

    void present(const TrustSheet& sheet);
    void close();
    // The value open now.
    std::optional<TrustSheet> current() const;
    QDialog* dialog() const { return dialog_; }
    TrustSheetHost* hostView() const { return view_; }
    // The sheet view open now, of its own type; none when another is open.
    template <class Sheet>
    Sheet* open() const {
        return view_ ? dynamic_cast<Sheet*>(view_->sheetView()) : nullptr;
    }

  private:
    TeamScreensHost& host_;
    TeamWorkspace ws_;
    QPointer<QWidget> presenter_;
    QPointer<QDialog> dialog_;
    QPointer<TrustSheetHost> view_;
};

}  // namespace tarnu
