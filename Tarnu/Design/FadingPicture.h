#pragma once

#include <QPixmap>
#include <QWidget>

namespace tarnu {

// The picture of a page that has gone, drawn over its old place while it
// fades out during a page change; it takes no clicks.
class FadingPicture : public QWidget {
  public:
    FadingPicture(QPixmap picture, QWidget* parent);
    double shown() const { return opacity_; }
    void setShown(double opacity);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QPixmap picture_;
    double opacity_ = 1;
};

}  // namespace tarnu
