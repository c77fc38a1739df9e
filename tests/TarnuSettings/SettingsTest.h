#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QVBoxLayout>
#include <memory>

#include "../TarnuDesign/DesignTest.h"

namespace tarnu::test {

// A view drawn as the renderer draws it (on the canvas, in one look), kept
// alive afterwards so a test can find where its parts were laid out.
class Drawn {
  public:
    Drawn(QWidget* view, ColorScheme scheme, int width = 0) : host_(std::make_unique<Host>()) {
        auto* layout = new QVBoxLayout(host_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        if (width > 0) host_->setFixedWidth(width);
        setAppearance(host_.get(), toAppearance(scheme));
        host_->setAttribute(Qt::WA_DontShowOnScreen);
        host_->setAttribute(Qt::WA_TranslucentBackground);
        host_->resize(host_->sizeHint());
        host_->show();
        // Layouts and polish arrive as posted events, which a loaded machine
        // may not reach within the loop's time: they are sent on each turn
        // and once more before the picture, so it shows the laid-out view.
        QElapsedTimer settle;
        settle.start();
        do {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        } while (settle.elapsed() < 50);
        QCoreApplication::sendPostedEvents();
        image = host_->grab().toImage();
    }
    // Where `local` of `part` is in the picture.
    QColor at(const QWidget* part, QPoint local) const { return image.pixelColor(part->mapTo(host_.get(), local)); }

    QImage image;

  private:
    class Host : public QWidget {
      protected:
        void paintEvent(QPaintEvent*) override {
            QPainter painter(this);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.fillRect(rect(), Palette::canvas.resolve(this));
        }
    };
    std::unique_ptr<QWidget> host_;
};

// Whether any pixel of `image` is near `color`.
inline bool shows(const QImage& image, QColor color, int tolerance = 4) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (near(image.pixelColor(x, y), color, tolerance)) return true;
    return false;
}

}  // namespace tarnu::test
