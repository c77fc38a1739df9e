#pragma once

// A window at a fixed step over the recording host, drawn in both looks on
// the manual view clock; the pictures go to $TARNU_ONBOARDING_PNG when set.
// Also a mover whose candidates and items the test sets.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <memory>

#include "Tarnu/Account/SignInView.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Onboarding/Window/OnboardingWindow.h"
#include "TarnuOnboarding/OnboardingTest.h"

namespace tarnu::test {

class NoSignInHost final : public SignInHost {
  public:
    std::shared_ptr<TarnuAPI> api() override { return nullptr; }
    void refresh() override {}
    std::optional<std::string> pendingJoinURL() const override { return std::nullopt; }
};

// A mover the test drives: its lists, and the moves and trashings asked.
class ScriptedMover final : public QObject, public OnboardingMover {
  public:
    std::vector<Candidate> files;
    std::vector<Item> moving;
    std::vector<std::vector<Candidate>> moves;
    int trashings = 0;
    std::string homeFolder = "/home/ada";

    std::vector<Candidate> candidates() const override { return files; }
    bool hasItems() const override { return !moving.empty(); }
    void move(const std::vector<Candidate>& chosen) override { moves.push_back(chosen); }
    std::vector<Item> items() const override { return moving; }
    void trashMovedOriginals() override { ++trashings; }
    std::string home() const override { return homeFolder; }
    void watch(QObject* receiver, std::function<void()> changed) override {
        QObject::connect(this, &QObject::objectNameChanged, receiver, changed);
    }
    // Tells the watchers that the lists changed.
    void changed() { setObjectName(objectName() == "a" ? "b" : "a"); }

    static Candidate file(const std::string& rest, std::uint64_t size) { return {"/home/ada/" + rest, size}; }
};

struct StepPageTest : ::testing::Test {
    ManualViewClock clock;
    RecordingHost host;
    NoSignInHost signIn;
    std::unique_ptr<OnboardingWindow> window;

    void SetUp() override { ViewClock::setShared(&clock); }
    void TearDown() override {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ViewClock::setShared(nullptr);
        overrideReduceMotion(std::nullopt);
    }
    void open(OnboardingFlow::Preview preview) {
        window.reset();
        window = std::make_unique<OnboardingWindow>(host, signIn, std::vector<std::string>{"tarnu"}, preview, 7);
        window->setAttribute(Qt::WA_DontShowOnScreen);
        window->show();
        settle();
    }
    void openReal(std::vector<std::string> arguments = {"tarnu"}) {
        window.reset();
        window = std::make_unique<OnboardingWindow>(host, signIn, std::move(arguments), std::nullopt, 7);
        window->setAttribute(Qt::WA_DontShowOnScreen);
        window->show();
        settle();
    }
    void settle(int ms = 30) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Lets a change of step finish its 0.6 s fade on the manual clock.
    void finishMotion() {
        clock.advance(0.7);
        settle();
    }
    QImage draw(Appearance look, const std::string& name) {
        setAppearance(window.get(), look);
        settle();
        QImage image = window->grab().toImage();
        if (const char* folder = std::getenv("TARNU_ONBOARDING_PNG"))
            image.save(QString::fromStdString(
                (std::filesystem::path(folder) / (name + (look == Appearance::dark ? "-dark.png" : "-light.png")))
                    .string()));
        return image;
    }
    template <typename T = QWidget>
    T* find(const char* name) const {
        return dynamic_cast<T*>(window->stepScreen()->findChild<QWidget*>(name));
    }
    // The colour at a point of a widget in the window's picture.
    QColor colourAt(const QImage& image, QWidget* widget, QPoint inside) const {
        const QPoint at = widget->mapTo(window.get(), inside);
        const double ratio = image.devicePixelRatio();
        return image.pixelColor(static_cast<int>(at.x() * ratio), static_cast<int>(at.y() * ratio));
    }
    // Every accessible name under the step screen, in one text.
    std::string names() const {
        std::string all;
        for (auto* widget : window->stepScreen()->findChildren<QWidget*>())
            if (widget->isVisibleTo(window.get()) && !widget->accessibleName().isEmpty())
                all += widget->accessibleName().toStdString() + "\n";
        return all;
    }
};

}  // namespace tarnu::test
