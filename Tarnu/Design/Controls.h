#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QString>
#include <optional>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/Drawing.h"

class QHBoxLayout;

namespace tarnu {

// The base of the design's buttons: a standard button that hosts any label
// widget in a row and draws its own background. The label takes no clicks, so
// the whole button is the hit area.
class DesignButton : public QAbstractButton {
  public:
    explicit DesignButton(QWidget* label, QWidget* parent = nullptr);
    QWidget* label() const { return label_; }

  protected:
    QHBoxLayout* row() const { return row_; }
    // Recomputes what depends on the pressed and enabled states.
    virtual void refresh() {}
    void changeEvent(QEvent* event) override;

  private:
    QWidget* label_;
    QHBoxLayout* row_;
};

// The capsule primary button, optionally with a key hint inside.
class PillButton : public DesignButton {
  public:
    struct Options {
        std::optional<QString> key;
        bool compact = false;
    };
    PillButton(QWidget* label, Options options, QWidget* parent = nullptr);
    PillButton(const QString& text, Options options, QWidget* parent = nullptr);

    // The key badge, when there is a key.
    QWidget* keyBadge() const { return badge_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;
    void refresh() override;

  private:
    Options options_;
    QWidget* badge_ = nullptr;
    AnimatedValue scale_{1};
};

// Text-only secondary action.
class QuietButton : public DesignButton {
  public:
    explicit QuietButton(const QString& text, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override {}
    void refresh() override;
};

// A round glyph button `size` points wide.
class IconButton : public DesignButton {
  public:
    IconButton(const QString& glyph, double size, QWidget* parent = nullptr);
    double glyphSize() const { return glyphSize_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;
    void refresh() override;

  private:
    double glyphSize_;
};

// Raised secondary action: a raised capsule, or, when compact inside the
// settings look, the small rounded settings tile.
class TileButton : public DesignButton {
  public:
    TileButton(QWidget* label, bool compact, QWidget* parent = nullptr);
    TileButton(const QString& text, bool compact, QWidget* parent = nullptr);

    bool settingsTile() const { return settingsTile_; }

  protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;
    void refresh() override;
    bool event(QEvent* event) override;

  private:
    void applyLook();
    bool compact_;
    bool settingsTile_ = false;
    PaletteShadow* shadow_ = nullptr;
};

// A text field in the design's look; the look does not change with focus.
class Field : public QWidget {
  public:
    explicit Field(const QString& placeholder = {}, QWidget* parent = nullptr);
    QLineEdit* edit() const { return edit_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QLineEdit* edit_;
};

// The small switch. The label is not drawn; it names the switch for
// assistive technologies.
class InkSwitch : public QAbstractButton {
  public:
    explicit InkSwitch(const QString& label = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // Where the knob is, 0 at the leading end to 1 at the trailing end.
    double knobPosition() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    AnimatedValue position_{0};
    // Set once drawn since last shown; until then a toggle moves the knob
    // without a slide.
    bool drawn_ = false;
};

}  // namespace tarnu
