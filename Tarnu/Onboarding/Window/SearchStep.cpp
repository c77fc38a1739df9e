#include "Tarnu/Onboarding/Window/SearchStep.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"

namespace tarnu {

std::vector<std::string> SearchKeys::modifiers(LauncherKeys keys) {
    switch (keys) {
        case LauncherKeys::altSpace:
            return {"Alt"};
        case LauncherKeys::controlAltSpace:
            return {"Ctrl", "Alt"};
        case LauncherKeys::shiftAltSpace:
            return {"Shift", "Alt"};
        case LauncherKeys::off:
            return {};
    }
    return {};
}

std::string SearchKeys::display(LauncherKeys keys) {
    if (keys == LauncherKeys::off) return "Off";
    std::string text;
    for (const auto& key : modifiers(keys)) text += key + "+";
    return text + "Space";
}

Keycap::Keycap(const QString& text, int width, QWidget* parent) : QWidget(parent), text_(text) {
    setObjectName("keycap");
    setAccessibleName(text);
    setFixedSize(width, 66);  // 64 and the shadow's 2 below
}

void Keycap::setDone(bool done) {
    if (done == done_) return;
    done_ = done;
    update();
}

void Keycap::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF key(0, 0, width(), 64);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, qRound(0.18 * 255)));
    painter.drawRoundedRect(key.translated(0, 2), 14, 14);
    // The fill sits on the canvas so the shadow does not show through it.
    painter.setBrush(Palette::canvas.resolve(this));
    painter.drawRoundedRect(key, 14, 14);
    painter.setBrush((done_ ? Palette::goodSoft : Palette::fill).resolve(this));
    painter.drawRoundedRect(key, 14, 14);
    QColor stroke = (done_ ? Palette::good : Palette::hairline).resolve(this);
    if (done_) stroke.setAlphaF(stroke.alphaF() * 0.5);
    strokeInside(painter, key, 14, 1, stroke);
    painter.setPen((done_ ? Palette::good : Palette::ink).resolve(this));
    painter.setFont(designFont(text_.size() == 1 ? 26 : 16, QFont::Medium));
    painter.drawText(key, Qt::AlignCenter, text_);
}

SearchStep::SearchStep(OnboardingFlow& flow, QWidget* parent) : QWidget(parent), flow_(flow) {
    setObjectName("searchStep");
    const LauncherKeys keys = flow.host().launcherKeys();
    const bool off = keys == LauncherKeys::off;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(32);
    layout->addStretch(1);
    layout->addWidget(
        stepHeadline({"Search from anywhere", off ? "Turn on a shortcut in Settings." : "Find any file, in any app."},
                     42),
        0, Qt::AlignHCenter);
    if (!off) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addStretch(1);
        for (const auto& key : SearchKeys::modifiers(keys)) {
            auto* cap = new Keycap(QString::fromStdString(key), 64);
            row->addWidget(cap);
            keycaps_.push_back(cap);
        }
        auto* space = new Keycap(QStringLiteral("Space"), 168);
        row->addWidget(space);
        keycaps_.push_back(space);
        row->addStretch(1);
        layout->addLayout(row);

        auto* answer = new QWidget;
        answer->setObjectName("answer");
        answer->setFixedHeight(44);
        auto* answerRow = new QHBoxLayout(answer);
        answerRow->setContentsMargins(0, 0, 0, 0);
        answerRow->setSpacing(8);
        answerRow->addStretch(1);
        try_ = new PillButton(QStringLiteral("Try it"), {});
        try_->setObjectName("tryIt");
        try_->setAccessibleName(QStringLiteral("Try it"));
        // Showing the launcher is what confirms: the button sets nothing itself.
        connect(try_, &QAbstractButton::clicked, this, [this] { flow_.host().showLauncher(); });
        answerRow->addWidget(try_);
        confirmation_ = new QWidget;
        confirmation_->setObjectName("confirmation");
        auto* confirmRow = new QHBoxLayout(confirmation_);
        confirmRow->setContentsMargins(0, 0, 0, 0);
        confirmRow->setSpacing(8);
        confirmRow->addWidget(new Symbol("checkmark.circle.fill", 14, false, Palette::good));
        const QString sentence = QStringLiteral("You've got it. Press ") +
                                 QString::fromStdString(SearchKeys::display(keys)) +
                                 QStringLiteral(" whenever you need a file.");
        auto* text = makeText(sentence, 14, QFont::Normal, Palette::inkSecondary);
        text->setObjectName("confirmationText");
        confirmRow->addWidget(text);
        confirmation_->setAccessibleName(sentence);
        confirmation_->hide();
        answerRow->addWidget(confirmation_);
        answerRow->addStretch(1);
        layout->addWidget(answer);
        // Only showings while this step is on screen count.
        connect(&flow_, &OnboardingFlow::launcherDidShow, this, [this] { markDone(); });
    }
    layout->addStretch(1);
}

void SearchStep::markDone() {
    if (done_) return;
    done_ = true;
    for (auto* cap : keycaps_) cap->setDone(true);
    if (try_) {
        try_->hide();
        try_->deleteLater();
        try_ = nullptr;
    }
    if (confirmation_) confirmation_->show();
}

}  // namespace tarnu
