#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "Tarnu/Launcher/HotKey.h"
#include "TarnuCore/Platform/SdBus.h"

class QSocketNotifier;

namespace tarnu {

// The launcher's hot key where X grabs see only X windows (Wayland): the
// desktop portal's GlobalShortcuts interface, spoken over sd-bus on the main
// thread. One session holds one shortcut, "launcher", with the picked
// combination as its preferred trigger; the compositor decides what really
// triggers it, so a combination counts as registered only once the portal's
// answer binds "launcher".
//
// Any client on the bus can send a signal named Activated, so presses are
// taken only from the portal's own unique name and only for this session's
// path. Main thread only.
class GlobalShortcutsPortal : public QObject {
  public:
    // `address`: the bus the portal is reached on; empty for the session bus.
    explicit GlobalShortcutsPortal(const std::string& address = {}, QObject* parent = nullptr);
    ~GlobalShortcutsPortal() override;
    GlobalShortcutsPortal(const GlobalShortcutsPortal&) = delete;
    GlobalShortcutsPortal& operator=(const GlobalShortcutsPortal&) = delete;

    // Closes the current session; for a combination other than off opens a
    // new one and asks the portal to bind "launcher". `done` is called once,
    // on the main thread, when the outcome is known (at once for off or
    // without a portal); a later call supersedes an earlier one, whose
    // `done` is then never called.
    void registerShortcut(HotKeyCombination combination, std::function<void(HotKeyStatus)> done);

    // A press of the bound shortcut, queued on the main thread.
    std::function<void()> activated;

    // The trigger the portal is asked for, in the freedesktop shortcut
    // notation ("ALT+space"); empty for off.
    static std::string preferredTrigger(HotKeyCombination combination);
    // The shortcut's identifier within our session.
    static constexpr const char* shortcutId = "launcher";

  private:
    enum class Step { idle, findingPortal, creatingSession, binding };

    static int onOwner(sd_bus_message* reply, void* self, sd_bus_error*);
    static int onRequestReply(sd_bus_message* reply, void* self, sd_bus_error*);
    static int onResponse(sd_bus_message* signal, void* self, sd_bus_error*);
    static int onActivated(sd_bus_message* signal, void* self, sd_bus_error*);

    void start();
    void createSession();
    void bind();
    void sendRequest(SdBusMessage& call, int result, const std::string& token);
    void closeSession(const std::string& path);
    void sessionCreated(sd_bus_message* results);
    void bound(sd_bus_message* results);
    void finish(HotKeyStatus status);
    std::string nextToken();
    std::string requestPath(const std::string& token) const;
    // Runs what the bus has for us and arms the notifiers for what it waits on.
    void pump();
    void arm();

    SdBus bus_;
    QSocketNotifier* readable_ = nullptr;
    QSocketNotifier* writable_ = nullptr;
    QTimer timeout_;
    SdBusSlot responses_, presses_, call_;
    // The portal's unique name, resolved once: the only sender we believe.
    std::string portal_;
    // Our own unique name as an object path element ("1_42").
    std::string senderElement_;
    std::uint64_t tokens_ = 0;

    Step step_ = Step::idle;
    HotKeyCombination wanted_ = HotKeyCombination::off;
    std::function<void(HotKeyStatus)> done_;
    // The request whose Response we wait for; empty when none.
    std::string request_;
    std::string session_;
    // Requests of sessions a later registration no longer wants: whatever
    // session they still open is closed again.
    std::set<std::string> abandoned_;
};

}  // namespace tarnu
