#pragma once

// The onboarding window: one top-level widget of fixed 880 × 544 content,
// titled "Welcome to Tarnu", over the glyph field; the current step's screen
// in the middle and the footer bar (Back or the note, the progress row, the
// step's buttons) at the bottom. It draws what its OnboardingFlow says and
// hands every press to it. Showing it runs the start rule; closing or hiding
// it resets the flow, which wipes the recovery key.

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Design/Animation.h"
#include "Tarnu/Onboarding/RecoveryKeyView.h"
#include "Tarnu/Onboarding/Window/OnboardingFlow.h"

class QAbstractButton;
class QHBoxLayout;

namespace tarnu {

class GlyphField;
class SignInHost;

// The progress row: one capsule per step of the flow list, the current one
// 28 points wide, the others 6, 6 apart and 6 high. When animated, each
// capsule's width springs to its new value on the shared view clock.
class ProgressCapsules : public QWidget {
  public:
    explicit ProgressCapsules(QWidget* parent = nullptr);
    void setSteps(int count, int current, bool animated = false);
    int count() const { return count_; }
    int current() const { return current_; }
    // The capsule's rectangle in the widget, as drawn now.
    QRectF capsule(int index) const;
    bool moving() const;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    int count_ = 0;
    int current_ = 0;
    std::vector<AnimatedValue> widths_;
};

class OnboardingWindow : public QWidget {
  public:
    static constexpr const char* windowID = "onboarding";
    static constexpr int contentWidth = 880, contentHeight = 544;

    // `arguments`: the process's command line, read for "--preview-step"
    // each time the window is shown. `seed`: the glyph field's generator
    // (renders fix it).
    OnboardingWindow(OnboardingHost& host, SignInHost& signIn, std::vector<std::string> arguments,
                     std::optional<OnboardingFlow::Preview> preview = std::nullopt,
                     std::optional<std::uint64_t> seed = std::nullopt, QWidget* parent = nullptr);
    ~OnboardingWindow() override;

    OnboardingFlow& flow() { return *flow_; }
    GlyphField* glyphField() const { return field_; }
    QWidget* stepScreen() const { return screen_; }
    ProgressCapsules* progress() const { return progress_; }
    // The footer's buttons, left to right; Back is `backButton`.
    const std::vector<QAbstractButton*>& buttons() const { return buttons_; }
    QAbstractButton* backButton() const { return back_; }
    QWidget* footerNote() const { return note_; }
    // The previous step's picture while it fades out; nothing once the
    // change of step has settled.
    QWidget* leavingScreen() const { return leaving_; }
    bool stepMoving() const;
    // The recovery step's dialogs and clipboard (tests record them).
    void setKeyPlatform(RecoveryKeyView::Platform platform);

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    // Where the glyph field draws nothing: the step's and the footer's
    // texts, buttons, fields and dots, in window points, with a margin.
    std::vector<QRectF> keepClearAreas() const;

  private:
    void rebuildScreen(bool animated = false);
    void rebuildFooter(bool animated = false);
    void placeScreen();
    void applyStepMotion();

    OnboardingHost& host_;
    SignInHost& signIn_;
    std::vector<std::string> arguments_;
    std::unique_ptr<OnboardingFlow> flow_;
    GlyphField* field_ = nullptr;
    QWidget* screen_ = nullptr;
    QWidget* footer_ = nullptr;
    QWidget* leftColumn_ = nullptr;
    QWidget* rightColumn_ = nullptr;
    ProgressCapsules* progress_ = nullptr;
    QAbstractButton* back_ = nullptr;
    QWidget* note_ = nullptr;
    std::vector<QAbstractButton*> buttons_;
    // A change of step: 0 as it starts, 1 once settled.
    AnimatedValue stepMotion_{1};
    QPointer<QWidget> leaving_;
    QRect screenPlace_, leavingPlace_;
    QMetaObject::Connection stepFrames_;
    // What the step screen was built for, so a change elsewhere keeps it.
    std::optional<OnboardingStep> builtStep_;
    bool builtSignedIn_ = false;
    bool builtModule_ = false;
    bool builtMounted_ = false;
    bool started_ = false;
    RecoveryKeyView::Platform keyPlatform_ = RecoveryKeyView::Platform::standard();
    std::shared_ptr<SecretClipboard> clipboard_;
};

}  // namespace tarnu
