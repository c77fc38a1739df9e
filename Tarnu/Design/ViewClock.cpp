/*
 * Supplies views with time, delayed actions and frame ticks, either from Qt timers or from a clock
 * stepped by hand. Requests for frames collect in two lists, of widgets and of other holders; a
 * new entry turns frames on, and they go off once both lists are empty. A delay's handle owns a
 * shared flag that the waiting action sees only weakly, so cancelling or dropping the handle stops
 * the action.
 */
#include "Tarnu/Design/ViewClock.h"

#include <QWidget>
#include <algorithm>
#include <cmath>

#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {

namespace {
ViewClock*& sharedClock() {
    static ViewClock* clock = nullptr;
    return clock;
}
}  // namespace

ViewClock* ViewClock::shared() {
    if (!sharedClock()) sharedClock() = new SystemViewClock();  // lives as long as the process
    return sharedClock();
}

// Null is accepted: the next shared() then creates a new system clock.
void ViewClock::setShared(ViewClock* clock) { sharedClock() = clock; }

void ViewClock::startFrames(QWidget* widget) {
    std::erase_if(framed_, [](const QPointer<QWidget>& w) { return w.isNull(); });
    if (std::find(framed_.begin(), framed_.end(), widget) != framed_.end()) return;
    framed_.emplace_back(widget);
    connect(this, &ViewClock::frame, widget, qOverload<>(&QWidget::update), Qt::UniqueConnection);
    // Qt clears every QPointer to an object before it emits destroyed, so dropFinished already
    // sees this widget's entry as null.
    connect(widget, &QObject::destroyed, this, [this] { dropFinished(); });
    framesWanted(true);
}

void ViewClock::stopFrames(QWidget* widget) {
    // The null slot removes all frame connections to this widget, including any made elsewhere
    // with it as the receiver.
    disconnect(this, &ViewClock::frame, widget, nullptr);
    std::erase_if(framed_, [widget](const QPointer<QWidget>& w) { return w.isNull() || w == widget; });
    dropFinished();
}

void ViewClock::holdFrames(QObject* holder) {
    std::erase_if(holders_, [](const QPointer<QObject>& h) { return h.isNull(); });
    if (std::find(holders_.begin(), holders_.end(), holder) != holders_.end()) return;
    holders_.emplace_back(holder);
    connect(holder, &QObject::destroyed, this, [this] { dropFinished(); });
    framesWanted(true);
}

void ViewClock::releaseFrames(QObject* holder) {
    std::erase_if(holders_, [holder](const QPointer<QObject>& h) { return h.isNull() || h == holder; });
    dropFinished();
}

// Frames stop once nothing that asked for them is left.
void ViewClock::dropFinished() {
    std::erase_if(framed_, [](const QPointer<QWidget>& w) { return w.isNull(); });
    std::erase_if(holders_, [](const QPointer<QObject>& h) { return h.isNull(); });
    if (framed_.empty() && holders_.empty()) framesWanted(false);
}

SystemViewClock::SystemViewClock() {
    frameTimer_.setInterval(16);
    connect(&frameTimer_, &QTimer::timeout, this, &ViewClock::frame);
}

double SystemViewClock::now() const {
    return std::chrono::duration<double>(ContinuousClock::now().time_since_epoch()).count();
}

Delay SystemViewClock::after(double seconds, QObject* context, std::function<void()> action) {
    auto alive = std::make_shared<bool>(true);
    std::weak_ptr<bool> weak = alive;
    // Rounded up so that the timer is not set shorter than asked: 0.0105 s becomes 11 ms. Negative
    // delays become 0.
    const int ms = static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000));
    QTimer::singleShot(ms, Qt::PreciseTimer, context, [weak, action = std::move(action)] {
        if (auto alive = weak.lock(); alive && *alive) {
            *alive = false;
            action();
        }
    });
    return Delay(std::move(alive));
}

void SystemViewClock::framesWanted(bool wanted) {
    // Starting an active QTimer restarts its interval, so repeated requests would push the next
    // frame back.
    if (wanted && !frameTimer_.isActive()) frameTimer_.start();
    if (!wanted) frameTimer_.stop();
}

Delay ManualViewClock::after(double seconds, QObject* context, std::function<void()> action) {
    auto alive = std::make_shared<bool>(true);
    pending_.push_back({now_ + std::max(0.0, seconds), nextOrder_++, alive, context, std::move(action)});
    return Delay(std::move(alive));
}

void ManualViewClock::advance(double seconds) {
    const double target = now_ + seconds;
    // Searched afresh each round, since an action may cancel or add delays: from 1000, advance(1)
    // runs a delay due at 1000.2, and one of 0.1 s queued there runs at 1000.3 in the same call.
    for (;;) {
        std::erase_if(pending_, [](const Pending& p) {
            auto alive = p.alive.lock();
            return !alive || !*alive || p.context.isNull();
        });
        auto next = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
            return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
        });
        // A small tolerance, so that ten steps of 0.1 s reach a delay of 1 s.
        if (next == pending_.end() || next->deadline > target + 1e-9) break;
        // Taken out before it runs, because the action may call after() and reallocate pending_.
        Pending due = std::move(*next);
        pending_.erase(next);
        now_ = std::max(now_, due.deadline);
        if (auto alive = due.alive.lock()) *alive = false;
        due.action();
    }
    now_ = target;
    emit frame();
}

std::size_t ManualViewClock::pendingDelays() const {
    // Cancelled entries stay in the list until the next advance, so its size alone would count too
    // many.
    return std::count_if(pending_.begin(), pending_.end(), [](const Pending& p) {
        auto alive = p.alive.lock();
        return alive && *alive && !p.context.isNull();
    });
}

}  // namespace tarnu
