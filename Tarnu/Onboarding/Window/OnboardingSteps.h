#pragma once

// The screens of the onboarding's steps that sit in the window's step area:
// welcome, account, welcome back and other account, and the plain pages the
// later steps show until their own screens replace them. Each is made for the
// state it shows; the window makes a new one when the step or that state
// changes. None holds state of its own.

#include <QLayout>
#include <QWidget>
#include <functional>
#include <optional>

#include "Tarnu/Design/Palette.h"
#include "Tarnu/Onboarding/RecoveryKeyView.h"
#include "Tarnu/Onboarding/Window/OnboardingFlow.h"
#include "Tarnu/Onboarding/Window/OnboardingTexts.h"

namespace tarnu {

class SignInHost;
class SignInView;

// Plain text in the palette's colour, wrapped and centred line by line; never
// read as markup.
class CentredNote : public QWidget {
  public:
    CentredNote(const QString& text, double size, AdaptiveColor color, int maximumWidth, QWidget* parent = nullptr);
    const QString& text() const { return text_; }
    void setText(const QString& text);
    // Centred by default; the step forms' notices run from the leading edge.
    void setAlignment(Qt::Alignment alignment);
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    // The text's width on one line, with the margin its painting needs.
    int naturalWidth() const;

    QString text_;
    AdaptiveColor color_;
    int maximumWidth_;
    Qt::Alignment alignment_ = Qt::AlignHCenter;
};

// A step's title block: the title in the serif face at `size`, the subtitle
// under it, each wrapped and centred within `width`.
QWidget* stepHeadline(const OnboardingTexts::Headline& text, double size, int width = 560);

// Empties a layout and the layouts inside it. Its widgets go later, not now
// (one of them may be the button whose click is being handled), but out of
// the step at once, so they neither show nor are found.
void clearLayout(QLayout* layout);

class WelcomeStep : public QWidget {
  public:
    explicit WelcomeStep(bool joining, QWidget* parent = nullptr);
};

class AccountStep : public QWidget {
  public:
    // `onSignedIn` runs once after a sign-in succeeded (the sign-in screen
    // has refreshed the model by then).
    AccountStep(OnboardingHost& host, SignInHost& signIn, bool joining, std::function<void()> onSignedIn,
                QWidget* parent = nullptr);
    // The sign-in screen while signed out; nothing while signed in.
    SignInView* signInView() const { return signInView_; }

  private:
    SignInView* signInView_ = nullptr;
};

class WelcomeBackStep : public QWidget {
  public:
    explicit WelcomeBackStep(OnboardingHost& host, QWidget* parent = nullptr);
};

class OtherAccountStep : public QWidget {
  public:
    explicit OtherAccountStep(OnboardingHost& host, QWidget* parent = nullptr);
};

// A later step's page until its own screen is built: its heading, and for
// the steps whose screens carry their own buttons, the one way on.
class PlaceholderStep : public QWidget {
  public:
    PlaceholderStep(OnboardingFlow& flow, OnboardingStep step, QWidget* parent = nullptr);
};

// The screen of a step, for the flow's current state; `keyPlatform` is the
// recovery step's dialogs and clipboard.
QWidget* makeStepScreen(OnboardingFlow& flow, SignInHost& signIn,
                        const RecoveryKeyView::Platform& keyPlatform = RecoveryKeyView::Platform::standard());

}  // namespace tarnu
