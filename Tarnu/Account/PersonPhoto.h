#pragma once

#include <QFont>
#include <QImage>
#include <QString>
#include <QWidget>
#include <optional>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

class PhotoStore;

// A person's circular picture, `size` points across: their cached profile
// photo when they have one and it is at hand, otherwise a disc of `fill`
// with `initial` in `ink`, in `font` or the semibold system font at 45 % of
// the size. Asking the store for the photo starts its one fetch; the
// picture replaces the initial when the fetch stores it.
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
        // Where the picture comes from; the process's store when null.
        PhotoStore* store = nullptr;
    };
    explicit PersonPhoto(Look look, QWidget* parent = nullptr);
    const Look& look() const { return look_; }
    // The photo drawn now, or nothing while the initial shows.
    std::optional<QImage> picture() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    PhotoStore& store() const;
    Look look_;
};

}  // namespace tarnu
