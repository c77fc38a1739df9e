#pragma once

#include <QStringList>
#include <QWidget>

namespace tarnu {

// A segmented switch between a few choices: the segments side by side on one
// faint capsule, the chosen one raised. A click reports the segment; the
// shown choice changes only when the owner sets it. Each segment's title is
// also its accessible name, so tests and assistive tools find it.
class SegmentedPicker : public QWidget {
    Q_OBJECT
  public:
    SegmentedPicker(QStringList segments, int current, QWidget* parent = nullptr);
    int current() const { return current_; }
    void setCurrent(int index);
    const QStringList& segments() const { return segments_; }
    // The segment under a point of the widget; -1 outside every segment.
    int segmentAt(QPoint point) const;
    QRect segmentRect(int index) const;
    QSize sizeHint() const override;

  signals:
    void chosen(int index);

  protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    QStringList segments_;
    int current_;
};

}  // namespace tarnu
