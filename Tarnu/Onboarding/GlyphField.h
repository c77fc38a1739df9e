#pragma once

// The onboarding window's backdrop: a dark navy grid of character cells in
// which two soft jellyfish shapes drift and a few snow characters rise. Calm,
// the clear zone in the middle is larger. This is the least form the set-up
// window needs; the onboarding window's full field replaces it here.

#include <QImage>
#include <QTimer>
#include <QWidget>

namespace tarnu {

class GlyphField : public QWidget {
  public:
    // `opacity` is how strongly the field is composited over what its parent
    // drew: in the dark appearance with the screen blend, in the light one
    // inverted, hue-turned by half a turn and multiplied.
    explicit GlyphField(bool calm, qreal opacity = 1.0, QWidget* parent = nullptr);
    bool calm() const { return calm_; }
    void setCalm(bool calm);

    // One frame of the field, unblended, `seconds` into its animation.
    QImage frame(QSize size, double seconds) const;
    // The light form of a frame: every colour inverted, then its hue turned
    // by half a turn (the linear hue-rotation matrix), in place.
    static void toLightForm(QImage& image);

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    bool calm_;
    qreal opacity_;
    QTimer ticks_;
};

}  // namespace tarnu
