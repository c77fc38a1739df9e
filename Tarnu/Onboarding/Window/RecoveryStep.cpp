/*
 * Builds the recovery key page as one centred column: a headline, the key view, then a note on why
 * the key matters. Everything is set up in the constructor.
 */
#include "Tarnu/Onboarding/Window/RecoveryStep.h"

#include <QVBoxLayout>

#include "Tarnu/Design/Palette.h"
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"

namespace tarnu {

RecoveryStep::RecoveryStep(const QString& key, RecoveryKeyView::Platform platform, QWidget* parent) : QWidget(parent) {
    setObjectName("recoveryStep");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(28);
    // This stretch and its twin at the end share the spare height, which keeps the column in the
    // middle.
    layout->addStretch(1);
    layout->addWidget(stepHeadline({"Save your recovery key", "It's the only way back in."}, 42), 0, Qt::AlignHCenter);
    // `platform` is moved on here, so nothing below may read it.
    view_ = new RecoveryKeyView(key, std::move(platform));
    layout->addWidget(view_, 0, Qt::AlignHCenter);
    auto* note = new CentredNote(
        QStringLiteral("If you forget your passphrase, this key is the only way to your files. Your other "
                       "computers need only the passphrase. We don't have a copy."),
        12, Palette::inkSecondary, 420);
    note->setObjectName("recoveryNote");
    layout->addWidget(note, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

}  // namespace tarnu
