#pragma once

#include <QFont>
#include <QString>
#include <QWidget>
#include <optional>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

// A person's circular picture, `size` points across. No photo store is kept
// on this computer yet, so it always draws the stand-in: a disc of `fill`
// with `initial` in `ink`, in `font` or the semibold system font at 45 % of
// the size. `userID` and `photo` are kept for the picture once there is one.
class PersonPhoto : public QWidget {
  public:
    struct Look {
        std::optional<QString> userID;
        std::optional<QString> photo;
        QString initial;
        double size = 32;
        AdaptiveColor ink;
        AdaptiveColor fill;
        std::optional<QFont> font;
    };
    explicit PersonPhoto(Look look, QWidget* parent = nullptr);
    const Look& look() const { return look_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    Look look_;
};

}  // namespace tarnu
