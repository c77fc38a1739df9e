#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

class QWidget;

namespace tarnu {

// A pending delayed action. Cancelling it, or dropping the handle, means the
// action never runs.
class Delay {
  public:
    Delay() = default;
    explicit Delay(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
    Delay(Delay&&) = default;
    Delay& operator=(Delay&& other) {
        cancel();
        alive_ = std::move(other.alive_);
        return *this;
    }
    Delay(const Delay&) = delete;
    Delay& operator=(const Delay&) = delete;
    ~Delay() { cancel(); }

    void cancel() {
        if (alive_) *alive_ = false;
        alive_.reset();
    }
    bool pending() const { return alive_ && *alive_; }

  private:
    std::shared_ptr<bool> alive_;
};

// The time the views of the main thread animate and wait by. Views take it
// from `ViewClock::shared()`, which tests replace with a `ManualViewClock` so
// that delays and animation frames happen only when the test says so.
class ViewClock : public QObject {
    Q_OBJECT
  public:
    // Seconds on the continuous clock.
    virtual double now() const = 0;
    // Runs `action` once on the main thread `seconds` from now, unless the
    // returned delay is cancelled or dropped, or `context` is gone by then.
    virtual Delay after(double seconds, QObject* context, std::function<void()> action) = 0;

    // Repaints `widget` on every animation frame while it lives, until `stopFrames`.
    void startFrames(QWidget* widget);
    void stopFrames(QWidget* widget);
    // Keeps frames coming while `holder` lives, until `releaseFrames`, for
    // an animation that is not a widget of its own (a fade that sets another
    // widget's opacity on each frame). Unlike `stopFrames`, releasing never
    // stops what a widget asked for itself.
    void holdFrames(QObject* holder);
    void releaseFrames(QObject* holder);

    static ViewClock* shared();
    // Replaces the shared clock (not owned; nothing restores the system clock).
    static void setShared(ViewClock* clock);

  signals:
    void frame();

  protected:
    virtual void framesWanted(bool wanted) {}

  private:
    void dropFinished();

    std::vector<QPointer<QWidget>> framed_;
    std::vector<QPointer<QObject>> holders_;
};

// The machine's continuous clock with Qt timers; frames at 60 per second
// while any widget wants them.
class SystemViewClock final : public ViewClock {
  public:
    SystemViewClock();
    double now() const override;
    Delay after(double seconds, QObject* context, std::function<void()> action) override;

  protected:
    void framesWanted(bool wanted) override;

  private:
    QTimer frameTimer_;
};

// A clock whose time moves only in `advance`; delays due by then run in order
// of their deadline, each seeing `now()` at its deadline, and a frame is
// emitted at the end.
class ManualViewClock final : public ViewClock {
  public:
    double now() const override { return now_; }
    Delay after(double seconds, QObject* context, std::function<void()> action) override;
    void advance(double seconds);
    // Delays not yet run or cancelled.
    std::size_t pendingDelays() const;
    // Whether anything has asked for frames and not yet let them go (a
    // system clock would be ticking).
    bool wantsFrames() const { return wantsFrames_; }

  protected:
    void framesWanted(bool wanted) override { wantsFrames_ = wanted; }

  private:
    struct Pending {
        double deadline;
        std::uint64_t order;
        std::weak_ptr<bool> alive;
        QPointer<QObject> context;
        std::function<void()> action;
    };
    double now_ = 1000;
    bool wantsFrames_ = false;
    std::uint64_t nextOrder_ = 0;
    std::vector<Pending> pending_;
};

}  // namespace tarnu
