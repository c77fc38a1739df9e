/*
 * Draws the offer card with fixed demo content into four PNG files, a scene and a padded card for
 * the light and then the dark appearance. renderProxyOffer reads the optional pictures once, then
 * builds a fresh widget tree for each file and hands it to renderPNG. It switches the
 * application-wide appearance while it works and resets it at the end, so it should not overlap
 * with other drawing that depends on that setting. Files that fail are collected by name and do
 * not stop the rest.
 */
#include "Tarnu/Proxies/Offer/ProxyOfferRender.h"

#include <QImageReader>
#include <QPainter>
#include <QVBoxLayout>

#include "Tarnu/Design/Renderer.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

constexpr QSize sceneSize(760, 470);

// Has two layouts, chosen by whether a backdrop was given: the card at the top right over the
// picture, or centred with nothing painted behind it. The layout makes the scene the card's
// parent.
class Scene : public QWidget {
  public:
    Scene(ProxyOfferCard* card, std::optional<QImage> background, Appearance appearance)
        : background_(std::move(background)), dark_(appearance == Appearance::dark) {
        setFixedSize(sceneSize);
        auto* layout = new QVBoxLayout(this);
        layout->setSpacing(0);
        // Tests the member, since the parameter has already been moved from.
        if (background_) {
            layout->setContentsMargins(0, 34, 28, 0);
            layout->addWidget(card, 0, Qt::AlignTop | Qt::AlignRight);
        } else {
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(card, 0, Qt::AlignCenter);
        }
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (!background_) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Covers the scene without distorting the picture. One of 1920 x 1080 becomes about 836 x
        // 470, and the origin lies near x = -38, so both sides are cut equally.
        const QSizeF size = QSizeF(background_->size()).scaled(QSizeF(sceneSize), Qt::KeepAspectRatioByExpanding);
        const QPointF origin((sceneSize.width() - size.width()) / 2, (sceneSize.height() - size.height()) / 2);
        painter.drawImage(QRectF(origin, size), *background_);
        // An alpha of 89 out of 255 lays about 35% black over the picture.
        if (dark_) painter.fillRect(rect(), QColor(0, 0, 0, 89));
    }

  private:
    std::optional<QImage> background_;
    bool dark_;
};

// The card with room around it for its shadow.
class PaddedCard : public QWidget {
  public:
    explicit PaddedCard(ProxyOfferCard* card) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(40, 40, 40, 40);
        layout->addWidget(card);
    }
};

// Pictures read here are bounded, as any image a person points the render at.
std::optional<QImage> readImage(const fs::path& file) {
    QImageReader reader(QString::fromStdString(file.string()));
    // The limit is in megabytes. A picture that would need more fails to load and is treated like
    // an unreadable one. The setter is static, so the limit also holds for other image readers in
    // the process from here on.
    reader.setAllocationLimit(256);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}

bool writePNG(std::unique_ptr<QWidget> view, Appearance appearance, const fs::path& file) {
    return renderPNG(std::move(view), appearance == Appearance::dark ? ColorScheme::dark : ColorScheme::light, file);
}

}  // namespace

std::unique_ptr<QWidget> proxyOfferScene(ProxyOfferCard* card, const std::optional<QImage>& background,
                                         Appearance appearance) {
    return std::make_unique<Scene>(card, background, appearance);
}

// Both callbacks stay empty, which the card's click handlers allow for.
ProxyOfferCard::Content demoOffer(const std::optional<QImage>& thumbnail) {
    ProxyOfferCard::Content content;
    content.clipName = QStringLiteral("IMG_7081.MOV");
    content.moreClips = 11;
    content.driveName = QStringLiteral("Shoots");
    content.appName = QStringLiteral("DaVinci Resolve");
    content.thumbnail = thumbnail;
    content.showsKey = false;
    return content;
}

// The order is a contract with the loop in renderProxyOffer, which takes the names by position:
// scene before card, light before dark.
std::vector<std::string> proxyOfferFiles() {
    return {"proxy-offer-light.png", "proxy-offer-card-light.png", "proxy-offer-dark.png", "proxy-offer-card-dark.png"};
}

std::optional<fs::path> desktopPicture() {
    const fs::path picture = "/usr/share/images/desktop-base/desktop-background";
    std::error_code error;
    // exists follows symbolic links, so a link whose target is gone counts as no picture. The
    // error_code form reports trouble as false instead of throwing.
    if (fs::exists(picture, error)) return picture;
    return std::nullopt;
}

std::vector<std::string> renderProxyOffer(const fs::path& folder, const std::optional<fs::path>& thumbnail,
                                          const std::optional<fs::path>& backdrop) {
    std::error_code ignored;
    // The result is dropped on purpose: a folder that can't be made shows up as names in the
    // returned list.
    fs::create_directories(folder, ignored);
    // A backdrop that can't be read gives the same scene as none at all, with the card centred.
    const std::optional<QImage> background = backdrop ? readImage(*backdrop) : std::nullopt;
    const std::optional<QImage> frame = thumbnail ? readImage(*thumbnail) : std::nullopt;

    std::vector<std::string> missing;
    const auto files = proxyOfferFiles();
    std::size_t next = 0;
    // Only the render flag reaches here, and it draws the opaque surface.
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        // Set before the cards are built, so that construction and painting both happen under the
        // same appearance.
        setApplicationAppearance(appearance);
        // Each file needs a new card, because the widget tree is given away to the renderer along
        // with the card in it.
        auto* sceneCard = new ProxyOfferCard(demoOffer(frame), nullptr, PanelLook::opaque);
        if (!writePNG(proxyOfferScene(sceneCard, background, appearance), appearance, folder / files[next]))
            missing.push_back(files[next]);
        // Advances after a failure too, so that the later pictures keep their own names.
        ++next;
        auto alone = std::make_unique<PaddedCard>(new ProxyOfferCard(demoOffer(frame), nullptr, PanelLook::opaque));
        if (!writePNG(std::move(alone), appearance, folder / files[next])) missing.push_back(files[next]);
        ++next;
    }
    setApplicationAppearance(std::nullopt);
    return missing;
}

}  // namespace tarnu
