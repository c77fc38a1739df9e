#pragma once

#include <QString>
#include <optional>

#include "Tarnu/Account/PersonPhoto.h"

namespace tarnu {

class PhotoStore;

// The round picture of a person in the comment rows and the mention list:
// their photo when there is one, else the initial of their name. Someone
// who left the team is drawn lighter: the initial in the tertiary ink on the
// faint fill, or the photo at half opacity.
class PersonAvatar : public PersonPhoto {
  public:
    // `text` is the display name; `size` the diameter in points (26 in a
    // comment row, 22 in the mention list); `photo` the member's photo key.
    PersonAvatar(const QString& text, double size, bool faded, const std::optional<QString>& userID,
                 const std::optional<QString>& photo, PhotoStore* store = nullptr, QWidget* parent = nullptr);
    // The name's first character as people see one, upper-cased; "?" for an
    // empty name.
    static QString initialOf(const QString& text);
    // 0.5 for a faded avatar with a photo, otherwise 1.
    double opacity() const { return opacity_; }

  private:
    double opacity_ = 1;
};

}  // namespace tarnu
