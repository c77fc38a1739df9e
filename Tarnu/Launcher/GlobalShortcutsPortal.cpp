/*
 * Registers the launcher's global shortcut with the desktop portal over D-Bus without blocking
 * Qt's event loop. A registration runs as a chain of callbacks: find the portal's owner, subscribe
 * to its signals, create a session, bind the shortcut, then report through `finish`. `call_` holds
 * the pending method call, `request_` the object path whose Response is awaited, and `step_` tells
 * what that Response means. `pump` dispatches whatever sd-bus has ready, and `arm` sets the
 * notifiers and the timer for its next need, so code that sends outside `pump` must call `arm`
 * afterwards.
 */
#include "Tarnu/Launcher/GlobalShortcutsPortal.h"

#include <poll.h>
#include <time.h>

#include <QPointer>
#include <QSocketNotifier>
#include <algorithm>
#include <limits>
#include <string_view>

namespace tarnu {

namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* shortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* requestInterface = "org.freedesktop.portal.Request";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";
constexpr const char* description = "Open the Tarnu launcher";

// What a Response's results say, as far as we read them.
struct Results {
    // Stays empty when the response holds no readable handle, which `sessionCreated` treats as
    // failure.
    std::string sessionHandle;
    bool boundLauncher = false;
};

// Reads the string or object path a variant holds; false for anything else.
bool readPathOrString(sd_bus_message* message, std::string& out) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message, &type, &contents) < 0 || type != 'v' || !contents) return false;
    if (std::string_view(contents) != "s" && std::string_view(contents) != "o") {
        // An unwanted variant still has to be consumed, because sd-bus refuses to leave a
        // container that is not read to its end, and the caller exits the dictionary entry next.
        sd_bus_message_skip(message, "v");
        return false;
    }
    const char* value = nullptr;
    if (sd_bus_message_read(message, "v", contents, &value) < 0 || !value) return false;
    // `value` points into the message, so the text is copied out before the message is released.
    out = value;
    return true;
}

// Whether a variant holding a(sa{sv}) lists the launcher's shortcut.
bool listsLauncher(sd_bus_message* message) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message, &type, &contents) < 0 || type != 'v' || !contents) return false;
    if (std::string_view(contents) != "a(sa{sv})") {
        sd_bus_message_skip(message, "v");
        return false;
    }
    bool found = false;
    if (sd_bus_message_enter_container(message, 'v', contents) < 0) return false;
    if (sd_bus_message_enter_container(message, 'a', "(sa{sv})") < 0) return false;
    // Entering returns 1 for a further struct and 0 at the end of the array, so an empty list
    // leaves `found` false.
    while (sd_bus_message_enter_container(message, 'r', "sa{sv}") > 0) {
        const char* id = nullptr;
        if (sd_bus_message_read(message, "s", &id) < 0) return false;
        if (id && std::string_view(id) == GlobalShortcutsPortal::shortcutId) found = true;
        // The shortcut's properties are not needed, but must be skipped before the struct can be
        // left.
        if (sd_bus_message_skip(message, "a{sv}") < 0 || sd_bus_message_exit_container(message) < 0) return false;
    }
    // Leaves the array, then the variant, so the caller's position is just after the whole value.
    if (sd_bus_message_exit_container(message) < 0 || sd_bus_message_exit_container(message) < 0) return false;
    return found;
}

// The a{sv} of a Response, after its code. Members of other names or types
// are skipped; a malformed message leaves what was read so far.
Results readResults(sd_bus_message* message) {
    Results results;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return results;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(message, "s", &key) < 0 || !key) return results;
        const std::string_view name(key);
        if (name == "session_handle") {
            // The result is not checked: a handle of another type is skipped and leaves
            // `sessionHandle` empty.
            readPathOrString(message, results.sessionHandle);
        } else if (name == "shortcuts") {
            results.boundLauncher = listsLauncher(message);
        } else if (sd_bus_message_skip(message, "v") < 0) {
            return results;
        }
        if (sd_bus_message_exit_container(message) < 0) return results;
    }
    sd_bus_message_exit_container(message);
    return results;
}

// Appends one {sv} entry with a string value.
int appendString(sd_bus_message* message, const char* key, const std::string& value) {
    // The variant takes two arguments, its signature "s" and then the value. sd-bus copies the
    // text into the message, so `value` may be a temporary.
    return sd_bus_message_append(message, "{sv}", key, "s", value.c_str());
}

// `sd_bus_get_timeout` gives an absolute time on CLOCK_MONOTONIC in microseconds, so `arm` has to
// compare it with this same clock.
std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

}  // namespace

GlobalShortcutsPortal::GlobalShortcutsPortal(const std::string& address, QObject* parent) : QObject(parent) {
    timeout_.setSingleShot(true);
    // sd-bus expires unanswered calls inside `sd_bus_process`, so a deadline passing is handled by
    // the same `pump` as incoming data.
    connect(&timeout_, &QTimer::timeout, this, &GlobalShortcutsPortal::pump);
    sd_bus* bus = nullptr;
    int result = 0;
    if (address.empty()) {
        result = sd_bus_open_user(&bus);
    } else if ((result = sd_bus_new(&bus)) >= 0) {
        // Acting as a bus client makes the connection say Hello and receive a unique name, which
        // `onOwner` needs for the request paths.
        if ((result = sd_bus_set_address(bus, address.c_str())) >= 0 && (result = sd_bus_set_bus_client(bus, 1)) >= 0)
            result = sd_bus_start(bus);
        if (result < 0) sd_bus_unref(bus);
    }
    // Without a bus there is no portal: every registration answers at once.
    if (result < 0) return;
    bus_.reset(bus);
    // The notifiers exist exactly when a bus was opened, so a check of `bus_` also covers them.
    readable_ = new QSocketNotifier(sd_bus_get_fd(bus), QSocketNotifier::Read, this);
    writable_ = new QSocketNotifier(sd_bus_get_fd(bus), QSocketNotifier::Write, this);
    connect(readable_, &QSocketNotifier::activated, this, &GlobalShortcutsPortal::pump);
    connect(writable_, &QSocketNotifier::activated, this, &GlobalShortcutsPortal::pump);
    // A new notifier starts enabled; this turns the write one off unless sd-bus has something to
    // send.
    arm();
}

GlobalShortcutsPortal::~GlobalShortcutsPortal() {
    // Dropping the connection ends our session on the portal's side too.
    // The notifiers go first, while their descriptor is still open.
    delete readable_;
    delete writable_;
    // A slot keeps a reference to its bus, so the slots are released before `bus_` for the
    // connection to go.
    responses_.reset();
    presses_.reset();
    call_.reset();
    bus_.reset();
}

// Gives the key combination in the portal's trigger notation. It is only a preference: `bound`
// checks that the shortcut's id is listed, not which keys it was given.
std::string GlobalShortcutsPortal::preferredTrigger(HotKeyCombination combination) {
    switch (combination) {
        case HotKeyCombination::altSpace:
            return "ALT+space";
        case HotKeyCombination::controlAltSpace:
            return "CTRL+ALT+space";
        case HotKeyCombination::shiftAltSpace:
            return "SHIFT+ALT+space";
        case HotKeyCombination::off:
            return {};
    }
    return {};
}

void GlobalShortcutsPortal::registerShortcut(HotKeyCombination combination, std::function<void(HotKeyStatus)> done) {
    // Whatever was under way is dropped: its reply callback goes with its slot.
    call_.reset();
    // The portal may still create the session asked for here. Remembering the request path lets
    // `onResponse` close that session when the late answer arrives. In the binding step the
    // session is already known and is closed below instead.
    if (!request_.empty() && step_ == Step::creatingSession) abandoned_.insert(request_);
    request_.clear();
    if (!session_.empty()) closeSession(session_);
    session_.clear();
    step_ = Step::idle;
    wanted_ = combination;
    // A registration still waiting is replaced, and its own `done` is never called.
    done_ = std::move(done);
    // With `off`, or without a bus, `done` runs before this method returns.
    if (combination == HotKeyCombination::off) return finish(HotKeyStatus::registered);
    if (!bus_) return finish(HotKeyStatus::unavailable);
    start();
    arm();
}

void GlobalShortcutsPortal::start() {
    // The owner found by an earlier registration is reused, without another lookup.
    if (!portal_.empty()) return createSession();
    step_ = Step::findingPortal;
    sd_bus_slot* slot = nullptr;
    // Signals carry the sender's unique name, not the well-known one, so the unique name is what
    // the handlers must compare with.
    const int result = sd_bus_call_method_async(bus_.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", onOwner, this, "s", portalName);
    if (result < 0) return finish(HotKeyStatus::unavailable);
    call_.reset(slot);
}

int GlobalShortcutsPortal::onOwner(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<GlobalShortcutsPortal*>(userdata);
    // Takes the finished call's slot out of `call_`, since `createSession` puts the next call
    // there. The local keeps this callback's slot alive until it returns.
    SdBusSlot finished = std::move(self.call_);
    const char* owner = nullptr;
    const char* unique = nullptr;
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "s", &owner) < 0 || !owner ||
        sd_bus_get_unique_name(self.bus_.get(), &unique) < 0 || !unique) {
        self.finish(HotKeyStatus::unavailable);
        return 0;
    }
    self.portal_ = owner;
    // ":1.42" becomes "1_42", the element the portal names our requests by.
    std::string element(unique[0] == ':' ? unique + 1 : unique);
    std::replace(element.begin(), element.end(), '.', '_');
    self.senderElement_ = element;

    // Both matches name the portal's unique name as the sender, so the bus
    // routes nobody else's signals here; the handlers check it again.
    sd_bus_slot* slot = nullptr;
    // The path is left open because each request has its own object; `onResponse` compares it with
    // `request_`.
    if (sd_bus_match_signal_async(self.bus_.get(), &slot, owner, nullptr, requestInterface, "Response", onResponse,
                                  nullptr, &self) < 0) {
        self.finish(HotKeyStatus::unavailable);
        return 0;
    }
    self.responses_.reset(slot);
    slot = nullptr;
    if (sd_bus_match_signal_async(self.bus_.get(), &slot, owner, portalPath, shortcutsInterface, "Activated",
                                  onActivated, nullptr, &self) < 0) {
        self.finish(HotKeyStatus::unavailable);
        return 0;
    }
    self.presses_.reset(slot);
    // Messages leave in the order they were queued, so the bus handles both matches before
    // CreateSession and its Response is not missed.
    self.createSession();
    return 0;
}

// The counter never goes back, so a late Response to a dropped request cannot share a path with a
// newer one.
std::string GlobalShortcutsPortal::nextToken() { return "tarnu" + std::to_string(++tokens_); }

std::string GlobalShortcutsPortal::requestPath(const std::string& token) const {
    // For the sender "1_42" and the token "tarnu1" this gives
    // "/org/freedesktop/portal/desktop/request/1_42/tarnu1".
    return std::string(portalPath) + "/request/" + senderElement_ + "/" + token;
}

void GlobalShortcutsPortal::createSession() {
    step_ = Step::creatingSession;
    sd_bus_message* raw = nullptr;
    int result = sd_bus_message_new_method_call(bus_.get(), &raw, portal_.c_str(), portalPath, shortcutsInterface,
                                                "CreateSession");
    SdBusMessage call(raw);
    // The first token names the request object and the second the session. A first registration
    // uses "tarnu1" and "tarnu2" here and "tarnu3" in `bind`.
    const std::string token = nextToken(), sessionToken = nextToken();
    // Once a step fails, `result` stays negative and the rest are skipped; `sendRequest` then
    // reports the failure.
    if (result >= 0) result = sd_bus_message_open_container(call.get(), 'a', "{sv}");
    if (result >= 0) result = appendString(call.get(), "handle_token", token);
    if (result >= 0) result = appendString(call.get(), "session_handle_token", sessionToken);
    if (result >= 0) result = sd_bus_message_close_container(call.get());
    sendRequest(call, result, token);
}

void GlobalShortcutsPortal::bind() {
    step_ = Step::binding;
    sd_bus_message* raw = nullptr;
    int result = sd_bus_message_new_method_call(bus_.get(), &raw, portal_.c_str(), portalPath, shortcutsInterface,
                                                "BindShortcuts");
    SdBusMessage call(raw);
    const std::string token = nextToken();
    // The arguments follow in the order the method expects: session, list of shortcuts, parent
    // window, options.
    if (result >= 0) result = sd_bus_message_append(call.get(), "o", session_.c_str());
    if (result >= 0) result = sd_bus_message_open_container(call.get(), 'a', "(sa{sv})");
    if (result >= 0) result = sd_bus_message_open_container(call.get(), 'r', "sa{sv}");
    if (result >= 0) result = sd_bus_message_append(call.get(), "s", shortcutId);
    if (result >= 0) result = sd_bus_message_open_container(call.get(), 'a', "{sv}");
    if (result >= 0) result = appendString(call.get(), "description", description);
    if (result >= 0) result = appendString(call.get(), "preferred_trigger", preferredTrigger(wanted_));
    // Closes the three containers opened above, innermost first: the properties, the struct and
    // the array.
    for (int i = 0; i < 3 && result >= 0; ++i) result = sd_bus_message_close_container(call.get());
    // No parent window: the panel is not shown while the portal asks.
    if (result >= 0) result = sd_bus_message_append(call.get(), "s", "");
    if (result >= 0) result = sd_bus_message_open_container(call.get(), 'a', "{sv}");
    if (result >= 0) result = appendString(call.get(), "handle_token", token);
    if (result >= 0) result = sd_bus_message_close_container(call.get());
    sendRequest(call, result, token);
}

// Sends a request the portal answers by a Response on its request object,
// unless building it failed (`result` below zero).
void GlobalShortcutsPortal::sendRequest(SdBusMessage& call, int result, const std::string& token) {
    // Known before the call goes out, so a Response that beats the reply is
    // still ours.
    request_ = requestPath(token);
    sd_bus_slot* slot = nullptr;
    // A timeout of 0 selects sd-bus's default. It covers only the method's reply, not the later
    // Response, so the person can take their time over the portal's question.
    if (result >= 0) result = sd_bus_call_async(bus_.get(), &slot, call.get(), onRequestReply, this, 0);
    if (result < 0) return finish(HotKeyStatus::unavailable);
    call_.reset(slot);
}

int GlobalShortcutsPortal::onRequestReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<GlobalShortcutsPortal*>(userdata);
    // The call is answered, so `call_` is emptied, while the slot itself lives until this callback
    // returns.
    SdBusSlot finished = std::move(self.call_);
    const char* handle = nullptr;
    // A portal without GlobalShortcuts (GNOME's) answers UnknownMethod here.
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "o", &handle) < 0 || !handle) {
        self.finish(HotKeyStatus::unavailable);
        return 0;
    }
    // Portals older than the handle token name the request themselves.
    self.request_ = handle;
    return 0;
}

int GlobalShortcutsPortal::onResponse(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<GlobalShortcutsPortal*>(userdata);
    const char* sender = sd_bus_message_get_sender(signal);
    const char* path = sd_bus_message_get_path(signal);
    if (!sender || self.portal_ != sender || !path) return 0;
    std::uint32_t code = 2;
    if (sd_bus_message_read(signal, "u", &code) < 0) return 0;
    // Checked before `request_`, because an abandoned request is no longer the current one but may
    // still have produced a session.
    if (auto stale = self.abandoned_.find(path); stale != self.abandoned_.end()) {
        self.abandoned_.erase(stale);
        const Results results = readResults(signal);
        // Only a successful answer carries a session, and nobody wants it any more, so it is
        // closed without touching the registration now under way.
        if (code == 0 && !results.sessionHandle.empty()) self.closeSession(results.sessionHandle);
        return 0;
    }
    if (self.request_.empty() || self.request_ != path) return 0;
    // Cleared before the next step, since `bind` sets a new path that clearing afterwards would
    // wipe out. A repeated Response for the same path is then ignored.
    self.request_.clear();
    // 1: the person dismissed the portal's question; 2: it ended otherwise.
    if (code != 0) {
        self.finish(HotKeyStatus::unavailable);
        return 0;
    }
    if (self.step_ == Step::creatingSession) {
        self.sessionCreated(signal);
    } else if (self.step_ == Step::binding) {
        self.bound(signal);
    }
    return 0;
}

void GlobalShortcutsPortal::sessionCreated(sd_bus_message* signal) {
    const Results results = readResults(signal);
    if (results.sessionHandle.empty()) return finish(HotKeyStatus::unavailable);
    // Stored before `bind`, which sends it as its first argument.
    session_ = results.sessionHandle;
    bind();
}

void GlobalShortcutsPortal::bound(sd_bus_message* signal) {
    // Answered, but without our shortcut: the compositor gave it to nobody,
    // which is what a combination held elsewhere looks like from here.
    finish(readResults(signal).boundLauncher ? HotKeyStatus::registered : HotKeyStatus::taken);
}

int GlobalShortcutsPortal::onActivated(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<GlobalShortcutsPortal*>(userdata);
    const char* sender = sd_bus_message_get_sender(signal);
    const char* path = sd_bus_message_get_path(signal);
    if (!sender || self.portal_ != sender || !path || std::string_view(path) != portalPath) return 0;
    const char* session = nullptr;
    const char* id = nullptr;
    // Only the first two arguments are read; the ones after them are not needed.
    if (sd_bus_message_read(signal, "os", &session, &id) < 0 || !session || !id) return 0;
    // A press still on its way from a session closed meanwhile fails this comparison and is
    // dropped.
    if (self.session_.empty() || self.session_ != session || std::string_view(id) != shortcutId) return 0;
    // Never inside the bus's dispatch: the toggle runs on the next turn.
    QTimer::singleShot(0, &self, [&self] {
        // `self` is the timer's context object, so the call is cancelled if it is destroyed first.
        // `activated` is read now, so a handler set in the meantime is the one that runs.
        if (self.activated) self.activated();
    });
    return 0;
}

void GlobalShortcutsPortal::closeSession(const std::string& path) {
    // A session can only exist once the portal was found, so without a bus or an owner there is
    // nothing to close.
    if (!bus_ || portal_.empty()) return;
    // Nothing waits for the answer: a session the portal already dropped is fine.
    sd_bus_call_method_async(bus_.get(), nullptr, portal_.c_str(), path.c_str(), sessionInterface, "Close", nullptr,
                             nullptr, "");
    arm();
}

void GlobalShortcutsPortal::finish(HotKeyStatus status) {
    step_ = Step::idle;
    request_.clear();
    // A registered shortcut needs its session kept open, since presses arrive through it. Any
    // other outcome gives the session back.
    if (status != HotKeyStatus::registered && !session_.empty()) {
        closeSession(session_);
        session_.clear();
    }
    // `done` is moved out and the state reset before the call, so it may start another
    // registration from inside. The explicit null matters because a moved-from `std::function` has
    // no specified content.
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(status);
}

void GlobalShortcutsPortal::pump() {
    if (!bus_) return;
    int result = 0;
    // One call handles at most one piece of work, and messages already read into sd-bus's queue
    // would not wake the notifier, so this runs until nothing is left. The callbacks, `done` among
    // them, run in here and must not spin a nested event loop: sd-bus refuses a nested call with
    // an error, which would be taken for a lost bus.
    while ((result = sd_bus_process(bus_.get(), nullptr)) > 0) {
    }
    if (result < 0) {
        // The bus went away, and with it the portal and our session.
        readable_->setEnabled(false);
        writable_->setEnabled(false);
        timeout_.stop();
        responses_.reset();
        presses_.reset();
        call_.reset();
        bus_.reset();
        portal_.clear();
        // Cleared before `finish`, which would otherwise try to close a session on a connection
        // that is gone.
        session_.clear();
        // Only a registration still under way is answered; one that already had its answer gets no
        // second call.
        if (step_ != Step::idle) finish(HotKeyStatus::unavailable);
        return;
    }
    arm();
}

void GlobalShortcutsPortal::arm() {
    if (!bus_) return;
    const int events = sd_bus_get_events(bus_.get());
    // A socket is writable nearly all the time, so the write notifier is on only while sd-bus has
    // output waiting; otherwise it would fire without pause.
    writable_->setEnabled(events > 0 && (events & POLLOUT));
    std::uint64_t until = 0;
    // The largest value means that sd-bus has no deadline pending.
    if (sd_bus_get_timeout(bus_.get(), &until) < 0 || until == std::numeric_limits<std::uint64_t>::max()) {
        timeout_.stop();
        return;
    }
    const std::uint64_t now = monotonicMicroseconds();
    // Rounds up so the timer does not fire before the deadline: 1500 microseconds left give 2
    // milliseconds. A passed deadline gives 0, which pumps on the next turn. The cap of a minute
    // keeps the value within `int`, and waking early only pumps and arms again.
    const auto milliseconds = until > now ? std::min<std::uint64_t>((until - now + 999) / 1000, 60'000) : 0;
    timeout_.start(static_cast<int>(milliseconds));
}

}  // namespace tarnu
