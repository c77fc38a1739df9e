#include "Tarnu/Design/Renderer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "TarnuCore/Platform/AtomicFile.h"

namespace tarnu {
namespace {

constexpr int kSettleMilliseconds = 50;

// The borderless window the screen is drawn in: the canvas behind the view.
class RenderHost : public QWidget {
  public:
    explicit RenderHost(QWidget* view) {
        setWindowFlags(Qt::FramelessWindowHint);
        // Drawn for the picture only, never put on a screen; the canvas keeps its opacity.
        setAttribute(Qt::WA_DontShowOnScreen);
        setAttribute(Qt::WA_TranslucentBackground);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(view);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Palette::canvas.resolve(this));
    }
};

}  // namespace

QImage renderImage(std::unique_ptr<QWidget> view, ColorScheme scheme) {
    auto host = std::make_unique<RenderHost>(view.release());
    setAppearance(host.get(), scheme == ColorScheme::dark ? Appearance::dark : Appearance::light);
    host->resize(host->sizeHint());
    host->show();

    // Let pending updates, the screen's tasks and layout passes take place.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < kSettleMilliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents,
                                        kSettleMilliseconds - static_cast<int>(settle.elapsed()));

    // A screen that grew or shrank meanwhile is drawn at its final size.
    const QSize final = host->sizeHint();
    if (final != host->size()) {
        host->resize(final);
        QCoreApplication::processEvents();
    }
    QImage image = host->grab().toImage();
    host->hide();
    return image;
}

bool writePNG(const QImage& image, const std::filesystem::path& destination) {
    if (image.isNull()) return false;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return false;
    const auto* data = reinterpret_cast<const std::uint8_t*>(png.constData());
    return !writeFileAtomically(destination, ByteView(data, static_cast<std::size_t>(png.size())), 0644);
}

bool renderPNG(std::unique_ptr<QWidget> view, ColorScheme scheme, const std::filesystem::path& destination) {
    return writePNG(renderImage(std::move(view), scheme), destination);
}

std::unique_ptr<QWidget> makeRenderSurface(std::unique_ptr<QWidget> view) {
    return std::make_unique<RenderHost>(view.release());
}

}  // namespace tarnu
