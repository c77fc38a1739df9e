#pragma once

#include <QStringList>
#include <QWidget>
#include <vector>

#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

// What each demo of the gallery shows at gallery time `t` (seconds). Every
// demo uses `t` only modulo its own period, so the gallery loops forever.
namespace gallery {

bool buttonsBusy(double t);
bool listLoaded(double t);
double digitsProgress(double t);
bool rowShown(int index, double t);
int shownRows(double t);
QString rowsHeading(double t);
struct CopyState {
    bool making = false;
    bool copied = false;
    bool operator==(const CopyState&) const = default;
};
CopyState copyState(double t);
enum class RestoreState { idle, restoring, restored };
RestoreState restoreState(double t);
double restoreFraction(double t);
bool connecting(double t);

inline const QStringList rowNames{"Interview A-cam.mov", "Selects.prproj", "Drone 4K.mp4", "Stills.zip"};

}  // namespace gallery

// One demo card's content, following the gallery clock.
class GalleryDemo : public QWidget {
  public:
    using QWidget::QWidget;
    virtual void setTime(double t) = 0;
};

// The developer window's content: seven numbered cards, each playing one
// motion rule of the design system, all driven by one clock `t` that advances
// by 0.1 s every 0.1 s while the view is on screen.
class MotionGalleryView : public QWidget {
    Q_OBJECT
  public:
    explicit MotionGalleryView(QWidget* parent = nullptr);

    double time() const { return t_; }
    // Shows every demo at `t`, as the clock would.
    void setTime(double t);
    // The titles of the cards, in order.
    QStringList cardTitles() const;
    GalleryDemo* demo(int number) const { return demos_.at(static_cast<std::size_t>(number - 1)); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    void tick();
    double t_ = 0;
    std::vector<GalleryDemo*> demos_;
    QStringList titles_;
    Delay next_;
};

// Opens the gallery window, replacing one already open. "--dark" in
// `arguments` forces the dark look and "--light" the light one ("--light"
// wins when both are given); without either it follows the system. Main
// thread only.
QWidget* openMotionGallery(const QStringList& arguments);

}  // namespace tarnu
