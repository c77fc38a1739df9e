#pragma once

// Widgets the split, upgrade and redo screens share: a rounded tinted card,
// the naming of the controls a person uses, and the frame of a trust sheet
// that follows the team model's error text.

#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/StyledText.h"

namespace tarnu {

class TeamScreensHost;
class TeamSheet;

inline QString qText(const std::string& text) { return QString::fromStdString(text); }

// Sets the object and accessible names tests and assistive technologies find
// a control by; gives the control back.
template <class W>
W* named(W* widget, const QString& name) {
    widget->setObjectName(name);
    widget->setAccessibleName(name);
    return widget;
}

// A continuous rounded rectangle in one palette colour behind its layout.
class TintedCard : public QWidget {
  public:
    TintedCard(AdaptiveColor fill, double radius, QWidget* parent = nullptr);
    AdaptiveColor fill() const { return fill_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    AdaptiveColor fill_;
    double radius_;
};

// A compact pill whose label spins while `busy`.
QAbstractButton* busyPill(const QString& title, bool busy);

// A sheet in the team sheet frame, drawn again whenever the team model's
// error text changes. It clears an error left by another screen when it
// opens; `rebuild` draws it from the subclass's current state.
class FramedSheet : public QWidget {
  public:
    TeamSheet* frame() const { return frame_; }
    bool working() const { return working_; }
    QAbstractButton* cancelButton() const;

  protected:
    FramedSheet(TeamScreensHost& host, std::function<void()> onDone, QWidget* parent);
    // Call at the end of the subclass's constructor.
    void start();
    void rebuild();

    virtual TextRuns title() const = 0;
    virtual QString detail() const = 0;
    virtual QString cancelTitle() const { return QStringLiteral("Cancel"); }
    // Either may give none.
    virtual QWidget* makeContent() = 0;
    virtual QWidget* makeAction() = 0;

    // Runs one write: `working` until `call` answers through its callback.
    // The answer's `then` runs only while the sheet still exists; a true
    // `close` calls `onDone` in any case (harmless on a closed sheet).
    using Finish = std::function<void(bool close)>;
    void work(std::function<void(Finish)> call);

    TeamScreensHost& host_;
    std::function<void()> onDone_;
    bool working_ = false;

  private:
    TeamSheet* frame_ = nullptr;
};

}  // namespace tarnu
