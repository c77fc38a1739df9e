#pragma once

#include <QWidget>
#include <array>
#include <cstdint>

#include "Tarnu/Settings/Window/ComputerSettings.h"

class QAbstractButton;
class QSlider;

namespace tarnu {

class Text;

// A capsule track with the used part drawn over it from the leading edge, as
// the tray panel's usage bar draws it (that one lives in the shell, above the
// panes).
class CacheUsageBar : public QWidget {
  public:
    explicit CacheUsageBar(QWidget* parent = nullptr);
    void setFraction(double fraction);
    double fraction() const { return fraction_; }
    // The filled part's width at the bar's current width.
    double filledWidth() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double fraction_ = 0;
};

// How much disk the chunk cache uses against its limit, freeing it, and the
// two space limits: recent files' parts and files waiting to upload.
class CacheSettingsPane : public QWidget {
  public:
    explicit CacheSettingsPane(ComputerSettings& settings, QWidget* parent = nullptr);

    // The positions both sliders stand for, in GB.
    static constexpr std::array<int, 7> sizeChoices{1, 2, 5, 10, 20, 50, 100};
    // Where a slider stands when its value is none of the choices.
    static constexpr int unplacedPosition = 3;
    // The limit rounded to the nearest whole GiB.
    static std::int64_t wholeGigabytes(std::uint64_t bytes);
    static int cachePosition(std::uint64_t limitBytes);
    static int stagingPosition(int stagingGB);

    Text* usage() const { return usage_; }
    Text* limit() const { return limit_; }
    QAbstractButton* freeUpSpace() const { return free_; }
    CacheUsageBar* bar() const { return bar_; }
    QSlider* cacheSlider() const { return cacheSlider_; }
    QSlider* stagingSlider() const { return stagingSlider_; }
    Text* cacheLimitText() const { return cacheText_; }
    Text* stagingLimitText() const { return stagingText_; }
    Text* takesEffectNote() const { return note_; }

  private:
    void refresh();

    ComputerSettings& settings_;
    Text* usage_;
    Text* limit_;
    QAbstractButton* free_;
    CacheUsageBar* bar_;
    QSlider* cacheSlider_;
    QSlider* stagingSlider_;
    Text* cacheText_;
    Text* stagingText_;
    Text* note_;
};

}  // namespace tarnu
