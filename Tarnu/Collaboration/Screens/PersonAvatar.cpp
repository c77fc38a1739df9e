/*
 * Turns a name, a size and a faded flag into the look that the base class draws, and adds an
 * opacity effect for a faded photo. The look comes from a free function because it must be
 * complete before the base constructor runs.
 */
#include "Tarnu/Collaboration/Screens/PersonAvatar.h"

#include <QGraphicsOpacityEffect>
#include <QTextBoundaryFinder>

namespace tarnu {

namespace {

PersonPhoto::Look lookOf(const QString& text, double size, bool faded, const std::optional<QString>& userID,
                         const std::optional<QString>& photo, PhotoStore* store) {
    PersonPhoto::Look look;
    look.userID = userID;
    look.photo = photo;
    look.initial = PersonAvatar::initialOf(text);
    look.size = size;
    look.ink = faded ? Palette::inkTertiary : Palette::inkSecondary;
    look.fill = faded ? Palette::fill : Palette::fillStrong;
    look.store = store;
    return look;
}

}  // namespace

PersonAvatar::PersonAvatar(const QString& text, double size, bool faded, const std::optional<QString>& userID,
                           const std::optional<QString>& photo, PhotoStore* store, QWidget* parent)
    : PersonPhoto(lookOf(text, size, faded, userID, photo, store), parent) {
    // Without a photo the lighter colours alone mark a former member.
    if (faded && photo) {
        opacity_ = 0.5;
        auto* effect = new QGraphicsOpacityEffect(this);
        effect->setOpacity(opacity_);
        setGraphicsEffect(effect);
    }
}

QString PersonAvatar::initialOf(const QString& text) {
    if (text.isEmpty()) return QStringLiteral("?");
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    // Whole graphemes keep surrogate pairs and combining marks together: "e" plus a combining
    // accent is two UTF-16 units, and both are taken. If no boundary is found, one unit is used.
    const qsizetype end = graphemes.toNextBoundary();
    return text.left(end > 0 ? end : 1).toUpper();
}

}  // namespace tarnu
