#pragma once

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu::test {

// The desktop portal's GlobalShortcuts interface as far as the launcher uses
// it, on a test's bus: it owns org.freedesktop.portal.Desktop, opens
// sessions, answers each request with a Response sent to the caller, and on
// request sends Activated for the shortcut a session bound. Served on a
// thread of its own.
class FakeGlobalShortcutsPortal {
  public:
    // How BindShortcuts is answered.
    enum class Answer {
        bind,      // success, "launcher" bound
        withhold,  // success, but nothing bound
        dismiss,   // the person closed the question (response 1)
    };

    explicit FakeGlobalShortcutsPortal(const std::string& address);
    ~FakeGlobalShortcutsPortal();
    FakeGlobalShortcutsPortal(const FakeGlobalShortcutsPortal&) = delete;
    FakeGlobalShortcutsPortal& operator=(const FakeGlobalShortcutsPortal&) = delete;

    void setAnswer(Answer answer);
    // The preferred triggers BindShortcuts asked for, in order.
    std::vector<std::string> triggers() const;
    // The sessions open now, and how many were closed.
    std::vector<std::string> openSessions() const;
    int closedSessions() const;
    // The unique name of the last client that opened a session.
    std::string client() const;
    // Waits a bounded time until `done` holds of this fake's records.
    bool waitUntil(const std::function<bool(const FakeGlobalShortcutsPortal&)>& done);

    // Sends Activated of "launcher" to the last client: for `session`, or
    // for the newest open session when none is named.
    void activate(const std::string& session = {});

  private:
    struct Session {
        std::string path;
        std::string client;
    };

    static int createSession(sd_bus_message* call, void* self, sd_bus_error*);
    static int bindShortcuts(sd_bus_message* call, void* self, sd_bus_error*);
    static int closeSession(sd_bus_message* call, void* self, sd_bus_error*);
    std::string pathFor(const char* kind, const std::string& sender, const std::string& token) const;
    void serve();
    void wake();

    UniqueFd wake_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* portalSlot_ = nullptr;
    sd_bus_slot* sessionSlot_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Answer answer_ = Answer::bind;          // guarded by mutex_
    std::vector<std::string> triggers_;     // guarded by mutex_
    std::vector<Session> sessions_;         // guarded by mutex_
    int closed_ = 0;                        // guarded by mutex_
    std::string client_;                    // guarded by mutex_
    std::vector<std::string> activations_;  // guarded by mutex_ (empty: the newest)
    bool stopping_ = false;                 // guarded by mutex_
    std::thread server_;
};

}  // namespace tarnu::test
