#pragma once

// The small views the agents pane and the give-folder sheet share.

#include <QString>
#include <QWidget>

class QLabel;

namespace tarnu {

// A command in monospaced text, selectable and wrapping, on a rounded well.
// No colour of the design is named for the well; the field fill stands in.
class CodeWell : public QWidget {
  public:
    CodeWell(const QString& text, double padding, double radius, QWidget* parent = nullptr);
    QString text() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void followInk();
    QLabel* label_ = nullptr;
    double radius_;
};

// The rack of two servers, drawn from paths of our own, `size` points high
// in the secondary ink.
class ServerGlyph : public QWidget {
  public:
    explicit ServerGlyph(double size, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double size_;
};

// The guide's chevron pointing right, turned down by `turn` (0 to 1).
class ChevronGlyph : public QWidget {
  public:
    explicit ChevronGlyph(QWidget* parent = nullptr);
    void setTurn(double turn);
    double turn() const { return turn_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double turn_ = 0;
};

}  // namespace tarnu
