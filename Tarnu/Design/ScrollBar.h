#pragma once

#include <QScrollBar>
#include <optional>

namespace tarnu {

// A vertical scroll bar in the design's look for lists that scroll: no
// track and no arrows, a rounded thumb in the tertiary ink that follows
// the appearance (the platform's bar stays a light strip in dark windows).
// The thumb is dragged; a press beside it pages toward the press.
class DesignScrollBar : public QScrollBar {
  public:
    explicit DesignScrollBar(QWidget* parent = nullptr);

    static constexpr int thickness = 10;
    // Where the thumb is drawn; empty when everything is in view.
    QRectF thumbRect() const;
    QSize sizeHint() const override { return {thickness, 0}; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    // Where the press started on the thumb, while dragging.
    std::optional<double> grab_;
};

}  // namespace tarnu
