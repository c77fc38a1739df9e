#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Share/ShareSheetModel.h"

class QComboBox;
class QLabel;
class QSpinBox;

namespace tarnu {

class Breathing;
class Field;
class InkSwitch;
class PillButton;
class QuietButton;
class Text;

// The share sheet's card: what will be shared, the link's options, why
// nothing can be shared or why making the link failed, and the buttons. It
// only presents the model and writes the choices into it.
class ShareSheetView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int width = 480;
    static constexpr int height = 520;

    ShareSheetView(ShareSheetModel& model, std::function<void()> onDone, QWidget* parent = nullptr);

    // What the view shows, for its tests.
    QString titleText() const;
    QString summaryText() const;
    QString primaryText() const;
    QString closeText() const;
    bool primaryShown() const;
    bool primaryEnabled() const;
    // "doc", or "folder" for files inside a shared folder.
    QString symbolName() const;
    bool checkmarkShown() const;
    // The card's height as drawn now; it eases to the content's height.
    int cardHeight() const;
    // The label's cross-fade, and the text's own breathing.
    double labelOpacity() const;
    double textOpacity() const;

    // "1 file · 0 bytes"; nothing without a selection.
    static QString summary(const ShareBuilder::Selection& selection);
    static QString limitText(std::int64_t limit);

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refresh();
    void animateHeight();
    void startAnimating();
    // Follows the content's height at once, unless it is easing.
    void settleHeight();
    void tick();

    ShareSheetModel& model_;
    std::function<void()> onDone_;
    QWidget* card_ = nullptr;
    // The card's content at its natural height; the card clips it while its
    // height eases.
    QWidget* inner_ = nullptr;
    QLabel* symbol_ = nullptr;
    Text* title_ = nullptr;
    Text* summary_ = nullptr;
    QLabel* refusal_ = nullptr;
    QWidget* options_ = nullptr;
    QComboBox* expiry_ = nullptr;
    InkSwitch* passwordSwitch_ = nullptr;
    QWidget* passwordBox_ = nullptr;
    Field* passwordField_ = nullptr;
    InkSwitch* limitSwitch_ = nullptr;
    QWidget* limitBox_ = nullptr;
    Text* limitLabel_ = nullptr;
    QSpinBox* limitStepper_ = nullptr;
    QLabel* error_ = nullptr;
    QuietButton* close_ = nullptr;
    PillButton* primary_ = nullptr;
    QWidget* primaryRow_ = nullptr;
    QWidget* check_ = nullptr;
    Text* primaryLabel_ = nullptr;
    Breathing* breathing_ = nullptr;
    // The label's cross-fade and the card's height, on the view clock.
    AnimatedValue labelFade_{1};
    AnimatedValue cardHeight_{0};
    bool animating_ = false;
    bool lastCopied_ = false;
    bool lastWorking_ = false;
    bool lastUsePassword_ = false;
    bool lastUseLimit_ = false;
    std::optional<Appearance> paintedAppearance_;
};

}  // namespace tarnu
