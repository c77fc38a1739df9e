#pragma once

// How parts of a step's page come and go: faded (and, for a confirmation,
// grown from a little smaller around its centre) on the shared view clock,
// so tests step through the motion and reduce motion shows the end at once.

#include <QGraphicsEffect>
#include <QMetaObject>

#include "Tarnu/Design/Animation.h"

namespace tarnu {

// Draws its widget, children included, at an opacity and scale that move
// from their start to their end with an animation.
class StepMotionEffect : public QGraphicsEffect {
  public:
    StepMotionEffect(double fromOpacity, double toOpacity, double fromScale, const Animation& animation,
                     QObject* parent = nullptr);
    ~StepMotionEffect() override;
    double opacityNow() const;
    double scaleNow() const;
    bool moving() const;

  protected:
    void draw(QPainter* painter) override;

  private:
    double fromOpacity_, toOpacity_, fromScale_;
    AnimatedValue progress_;
    QMetaObject::Connection frames_;
};

namespace StepMotion {
// The curve of the encryption form's mode changes: (0.2, 0.7, 0.2, 1.0) over 0.24 s.
Animation modeChange();
// The spring that turns the keycaps green: response 0.25, no overshoot.
Animation doneSpring();

// Fades `widget` in from nothing, grown from `fromScale` of its size; the
// effect goes once the motion ends.
void appear(QWidget* widget, const Animation& animation, double fromScale = 1);
// Fades `widget` out, then deletes it.
void disappearAndDelete(QWidget* widget, const Animation& animation);
// The motion running on `widget`; none once it has ended.
StepMotionEffect* running(const QWidget* widget);
}  // namespace StepMotion

}  // namespace tarnu
