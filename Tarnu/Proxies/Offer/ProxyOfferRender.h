#pragma once

// The developer render of the proxy offer: the demo card on a desktop
// picture and alone, light then dark, as PNG files. Draws only demo data;
// it reads no container, setting or drive.

#include <QImage>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Design/Palette.h"
#include "Tarnu/Proxies/Offer/ProxyOfferCard.h"

namespace tarnu {

// The scene: the desktop picture scaled to fill 760 x 470 (darkened in the
// dark look) with the card at its top right, 34 points down and 28 in; with
// no picture, the card alone in the middle of the frame.
std::unique_ptr<QWidget> proxyOfferScene(ProxyOfferCard* card, const std::optional<QImage>& background,
                                         Appearance appearance);

// The card the render draws: "IMG_7081.MOV" and 11 more on "Shoots", open
// in DaVinci Resolve, with `thumbnail` as its frame.
ProxyOfferCard::Content demoOffer(const std::optional<QImage>& thumbnail);

// The four file names, in the order they are written.
std::vector<std::string> proxyOfferFiles();

// The desktop picture the scene is drawn on, when this system has one.
std::optional<std::filesystem::path> desktopPicture();

// Writes proxy-offer-light.png, proxy-offer-card-light.png,
// proxy-offer-dark.png and proxy-offer-card-dark.png into `folder` (made
// when missing), the frame read from `thumbnail` when given and readable.
// Returns the names of the files that could not be written, in order.
std::vector<std::string> renderProxyOffer(const std::filesystem::path& folder,
                                          const std::optional<std::filesystem::path>& thumbnail,
                                          const std::optional<std::filesystem::path>& backdrop = desktopPicture());

}  // namespace tarnu
