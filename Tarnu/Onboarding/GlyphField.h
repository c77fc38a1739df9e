#pragma once

// The onboarding window's backdrop (and the team set-up window's): the glyph
// field of GlyphFieldModel drawn 30 times a second while the widget is shown,
// on the shared view clock, and not at all while it is hidden or closed. In
// the dark appearance it is composited with the screen blend; in the light
// one its colours are inverted and hue-turned by half a turn (once, in its
// colour table) and it is multiplied. Calm, the clear zone in the middle is
// larger. With reduce motion on the swim stands still but the waves go on.

#include <QImage>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Onboarding/GlyphFieldModel.h"

namespace tarnu {

class GlyphField : public QWidget {
  public:
    static constexpr double frameInterval = 1.0 / 30;

    // `opacity`: how strongly the field is composited over what its parent
    // drew. `seed`: the field's generator (renders and tests fix it); a
    // random one when nothing.
    explicit GlyphField(bool calm, qreal opacity = 1.0, QWidget* parent = nullptr,
                        std::optional<std::uint64_t> seed = std::nullopt);
    bool calm() const { return model_.calm; }
    void setCalm(bool calm);
    // Moves the opacity to `opacity`, ease-in-out over 0.6 s when animated.
    void setOpacity(qreal opacity, bool animated);
    qreal opacity() const;
    // The areas, in the field's own coordinates, where nothing is drawn:
    // the text and controls above it. Redrawn at once.
    void setKeepClear(std::vector<QRectF> areas);
    // Asked for those areas before every frame, so they follow the text as
    // steps change and move.
    void setKeepClearSource(std::function<std::vector<QRectF>()> source) { keepClearSource_ = std::move(source); }

    // Frames are being drawn (the widget is shown).
    bool running() const { return next_.pending(); }
    const GlyphFieldModel& model() const { return model_; }

    // The light form of a picture: every colour inverted, then its hue
    // turned by half a turn, in place.
    static void toLightForm(QImage& image);

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void scheduleFrame();
    void frameTick();
    ViewClock& clock() const;

    GlyphFieldModel model_;
    AnimatedValue opacity_;
    QImage frame_;
    Delay next_;
    std::function<std::vector<QRectF>()> keepClearSource_;
};

}  // namespace tarnu
