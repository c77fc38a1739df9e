/*
 * Plays the desktop portal's shortcut service on a test's bus with sd-bus. The constructor
 * connects, registers the objects, takes the well-known name and then starts one thread that does
 * the bus work from there on. That thread loops: it sends queued activations, handles incoming
 * calls, then sleeps in poll. Test threads stay off the bus; they read and change records under
 * mutex_ and write to an eventfd to end the sleep. The call handlers run on the serving thread,
 * record what they saw, notify changed_ for waitUntil, and then send the reply.
 */
#include "support/FakeGlobalShortcutsPortal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace tarnu::test {

namespace {

constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* shortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

void check(int result, const char* what) {
    // sd-bus reports failure as a negative errno in the result itself, so the sign is flipped for
    // strerror. Zero and positive results both count as success.
    if (result < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(-result));
}

// The string members of an a{sv} the reader stands before; others skipped.
int readStringOptions(sd_bus_message* message, std::vector<std::pair<std::string, std::string>>& out) {
    int result = sd_bus_message_enter_container(message, 'a', "{sv}");
    if (result < 0) return result;
    // Entering an entry gives a positive result while one is left, 0 at the end of the array and a
    // negative errno on failure. The check after the loop tells the last two apart.
    while ((result = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((result = sd_bus_message_read(message, "s", &key)) < 0) return result;
        char type = 0;
        const char* contents = nullptr;
        // For a variant, the contents reported by the peek are the signature of the value inside,
        // which lets the code choose between reading and skipping before it consumes anything.
        if ((result = sd_bus_message_peek_type(message, &type, &contents)) < 0) return result;
        if (contents && std::string_view(contents) == "s") {
            const char* value = nullptr;
            if ((result = sd_bus_message_read(message, "v", "s", &value)) < 0) return result;
            // key and value point into the message, so they are copied into strings that outlive
            // it.
            out.emplace_back(key, value);
        } else if ((result = sd_bus_message_skip(message, "v")) < 0) {
            return result;
        }
        if ((result = sd_bus_message_exit_container(message)) < 0) return result;
    }
    if (result < 0) return result;
    return sd_bus_message_exit_container(message);
}

std::string option(const std::vector<std::pair<std::string, std::string>>& options, std::string_view key) {
    // The first entry of that name wins. A missing option and one with an empty value look the
    // same to the caller.
    for (const auto& [name, value] : options)
        if (name == key) return value;
    return {};
}

// The Response of request `path`, sent to the caller only, as the portal does.
int respond(sd_bus_message* call, const std::string& path, std::uint32_t code,
            const std::function<int(sd_bus_message*)>& results) {
    // `results` is called with the a{sv} already open and has to leave it at the same nesting
    // level, since the container is closed right after. The first failing step makes the later
    // ones fall through, down to the unref that releases the signal on each path.
    sd_bus* bus = sd_bus_message_get_bus(call);
    sd_bus_message* signal = nullptr;
    int result = sd_bus_message_new_signal(bus, &signal, path.c_str(), "org.freedesktop.portal.Request", "Response");
    if (result < 0) return result;
    if (result >= 0) result = sd_bus_message_set_destination(signal, sd_bus_message_get_sender(call));
    if (result >= 0) result = sd_bus_message_append(signal, "u", code);
    if (result >= 0) result = sd_bus_message_open_container(signal, 'a', "{sv}");
    if (result >= 0) result = results(signal);
    if (result >= 0) result = sd_bus_message_close_container(signal);
    // The bus takes its own reference to a message it queues, so dropping ours afterwards is right
    // whether or not the send worked.
    if (result >= 0) result = sd_bus_send(bus, signal, nullptr);
    sd_bus_message_unref(signal);
    return result;
}

}  // namespace

FakeGlobalShortcutsPortal::FakeGlobalShortcutsPortal(const std::string& address)
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // sd-bus keeps a pointer to a vtable instead of copying it, so both tables are static and
    // outlive the slots.
    static constexpr sd_bus_vtable portal[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("CreateSession", "a{sv}", "o", createSession, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("BindShortcuts", "oa(sa{sv})sa{sv}", "o", bindShortcuts, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    static constexpr sd_bus_vtable session[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Close", "", "", closeSession, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    check(sd_bus_new(&bus_), "sd_bus_new");
    check(sd_bus_set_address(bus_, address.c_str()), "sd_bus_set_address");
    check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
    check(sd_bus_start(bus_), "sd_bus_start");
    check(sd_bus_add_object_vtable(bus_, &portalSlot_, portalPath, shortcutsInterface, portal, this),
          "sd_bus_add_object_vtable");
    // Session paths contain the caller's name and token and can't be known here. A fallback vtable
    // serves any path below its prefix, which therefore has to match what pathFor builds for
    // "session".
    check(sd_bus_add_fallback_vtable(bus_, &sessionSlot_, "/org/freedesktop/portal/desktop/session",
                                     "org.freedesktop.portal.Session", session, nullptr, this),
          "sd_bus_add_fallback_vtable");
    // The name is requested after the objects are registered, so a client that sees it owned finds
    // them there. With no flags the request fails if someone else owns the name, and the
    // constructor throws.
    check(sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0), "sd_bus_request_name");
    // Started last: the setup above uses bus_ on the constructing thread, and from here on serve()
    // uses it on its own.
    server_ = std::thread([this] { serve(); });
}

FakeGlobalShortcutsPortal::~FakeGlobalShortcutsPortal() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The flag is set before the wake, so the thread finds it when poll returns. Slots and bus are
    // released after the join because serve() uses bus_ until it returns.
    wake();
    server_.join();
    sd_bus_slot_unref(sessionSlot_);
    sd_bus_slot_unref(portalSlot_);
    sd_bus_close_unref(bus_);
}

void FakeGlobalShortcutsPortal::setAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
}

std::vector<std::string> FakeGlobalShortcutsPortal::triggers() const {
    std::lock_guard lock(mutex_);
    return triggers_;
}

std::vector<std::string> FakeGlobalShortcutsPortal::openSessions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& session : sessions_) paths.push_back(session.path);
    return paths;
}

int FakeGlobalShortcutsPortal::closedSessions() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::string FakeGlobalShortcutsPortal::client() const {
    std::lock_guard lock(mutex_);
    return client_;
}

bool FakeGlobalShortcutsPortal::waitUntil(const std::function<bool(const FakeGlobalShortcutsPortal&)>& done) {
    // The deadline is fixed once, so changes that don't satisfy `done` can't stretch the wait
    // beyond ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock lock(mutex_);
    while (true) {
        // `done` reads this object through accessors such as triggers(), which lock mutex_
        // themselves, so it has to run with the mutex released.
        lock.unlock();
        const bool met = done(*this);
        lock.lock();
        if (met) return true;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            return done(*this);
        }
    }
}

void FakeGlobalShortcutsPortal::activate(const std::string& session) {
    {
        std::lock_guard lock(mutex_);
        // Queued here and sent by serve(), which keeps the bus on one thread. An empty path is
        // resolved to a session at sending time, not now.
        activations_.push_back(session);
    }
    wake();
}

std::string FakeGlobalShortcutsPortal::pathFor(const char* kind, const std::string& sender,
                                               const std::string& token) const {
    // Object path elements allow letters, digits and underscores, so the colon is dropped and dots
    // are replaced. Sender ":1.42" with kind "request" and token "t1" gives
    // "/org/freedesktop/portal/desktop/request/1_42/t1", which a client can work out before it
    // calls.
    std::string element(!sender.empty() && sender[0] == ':' ? sender.substr(1) : sender);
    std::replace(element.begin(), element.end(), '.', '_');
    return std::string(portalPath) + "/" + kind + "/" + element + "/" + token;
}

int FakeGlobalShortcutsPortal::createSession(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeGlobalShortcutsPortal*>(userdata);
    std::vector<std::pair<std::string, std::string>> options;
    int result = readStringOptions(call, options);
    if (result < 0) return result;
    const std::string sender = sd_bus_message_get_sender(call);
    const std::string request = self.pathFor("request", sender, option(options, "handle_token"));
    const std::string session = self.pathFor("session", sender, option(options, "session_handle_token"));
    {
        // The session is recorded before the reply goes out, so a client that binds as soon as it
        // hears back is already known.
        std::lock_guard lock(self.mutex_);
        self.sessions_.push_back({session, sender});
        self.client_ = sender;
    }
    self.changed_.notify_all();
    // The method reply with the request path goes first, and the Response on that path follows it
    // on the same connection.
    if ((result = sd_bus_reply_method_return(call, "o", request.c_str())) < 0) return result;
    return respond(call, request, 0, [&](sd_bus_message* signal) {
        return sd_bus_message_append(signal, "{sv}", "session_handle", "s", session.c_str());
    });
}

int FakeGlobalShortcutsPortal::bindShortcuts(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto& self = *static_cast<FakeGlobalShortcutsPortal*>(userdata);
    const char* session = nullptr;
    int result = sd_bus_message_read(call, "o", &session);
    if (result < 0) return result;
    // These two grow together, one element each per shortcut, so index i means the same shortcut
    // in both when the Response is built.
    std::vector<std::string> ids, triggers;
    if ((result = sd_bus_message_enter_container(call, 'a', "(sa{sv})")) < 0) return result;
    while ((result = sd_bus_message_enter_container(call, 'r', "sa{sv}")) > 0) {
        const char* id = nullptr;
        if ((result = sd_bus_message_read(call, "s", &id)) < 0) return result;
        std::vector<std::pair<std::string, std::string>> details;
        if ((result = readStringOptions(call, details)) < 0) return result;
        ids.emplace_back(id);
        // A shortcut without a preferred trigger still adds an empty string, which keeps the
        // indexes aligned.
        triggers.push_back(option(details, "preferred_trigger"));
        if ((result = sd_bus_message_exit_container(call)) < 0) return result;
    }
    if (result < 0 || (result = sd_bus_message_exit_container(call)) < 0) return result;
    // Message arguments are read strictly in order, so this one is consumed to reach the options
    // behind it.
    const char* parent = nullptr;
    if ((result = sd_bus_message_read(call, "s", &parent)) < 0) return result;
    std::vector<std::pair<std::string, std::string>> options;
    if ((result = readStringOptions(call, options)) < 0) return result;

    const std::string sender = sd_bus_message_get_sender(call);
    Answer answer;
    {
        std::lock_guard lock(self.mutex_);
        // A session counts as known just for the client that created it. Otherwise the caller gets
        // an error reply, no trigger is recorded and no Response follows.
        const bool known = std::any_of(self.sessions_.begin(), self.sessions_.end(),
                                       [&](const Session& s) { return s.path == session && s.client == sender; });
        if (!known) return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound", "No such session");
        self.triggers_.insert(self.triggers_.end(), triggers.begin(), triggers.end());
        // Copied under the lock, so a setAnswer during the sending below can't mix two kinds of
        // answer in one Response.
        answer = self.answer_;
    }
    self.changed_.notify_all();
    const std::string request = self.pathFor("request", sender, option(options, "handle_token"));
    if ((result = sd_bus_reply_method_return(call, "o", request.c_str())) < 0) return result;
    return respond(call, request, answer == Answer::dismiss ? 1 : 0, [&](sd_bus_message* signal) {
        if (answer == Answer::dismiss) return 0;
        // Adds one entry, "shortcuts", holding a variant with an array of structs. For `withhold`
        // the loop is skipped and the array stays present but empty.
        int r = sd_bus_message_open_container(signal, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(signal, "s", "shortcuts");
        if (r >= 0) r = sd_bus_message_open_container(signal, 'v', "a(sa{sv})");
        if (r >= 0) r = sd_bus_message_open_container(signal, 'a', "(sa{sv})");
        for (std::size_t i = 0; answer == Answer::bind && i < ids.size() && r >= 0; ++i) {
            r = sd_bus_message_open_container(signal, 'r', "sa{sv}");
            if (r >= 0) r = sd_bus_message_append(signal, "s", ids[i].c_str());
            if (r >= 0) r = sd_bus_message_append(signal, "a{sv}", 1, "trigger_description", "s", triggers[i].c_str());
            if (r >= 0) r = sd_bus_message_close_container(signal);
        }
        // Closes array, variant and entry, the three levels opened above. respond() closes the
        // outer dictionary.
        for (int level = 0; level < 3 && r >= 0; ++level) r = sd_bus_message_close_container(signal);
        return r;
    });
}

int FakeGlobalShortcutsPortal::closeSession(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<FakeGlobalShortcutsPortal*>(userdata);
    const std::string path = sd_bus_message_get_path(call);
    const std::string sender = sd_bus_message_get_sender(call);
    {
        std::lock_guard lock(self.mutex_);
        auto found = std::find_if(self.sessions_.begin(), self.sessions_.end(),
                                  [&](const Session& s) { return s.path == path && s.client == sender; });
        // Closing an unknown session, or another client's, changes nothing and isn't counted, but
        // still gets the normal empty reply.
        if (found != self.sessions_.end()) {
            self.sessions_.erase(found);
            ++self.closed_;
        }
    }
    self.changed_.notify_all();
    return sd_bus_reply_method_return(call, "");
}

void FakeGlobalShortcutsPortal::wake() {
    // The eventfd adds up writes until it is read, so several wakes may merge into one. That loses
    // nothing, because serve() takes the whole activation queue each round.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
}

void FakeGlobalShortcutsPortal::serve() {
    for (;;) {
        std::vector<Session> activate;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // A named path is paired with the last client without looking it up among the open
            // sessions. An unnamed one takes the newest open session and that session's own
            // client, and is dropped when none is open.
            for (const auto& path : activations_)
                if (!path.empty())
                    activate.push_back({path, client_});
                else if (!sessions_.empty())
                    activate.push_back(sessions_.back());
            activations_.clear();
        }
        for (const auto& session : activate) {
            sd_bus_message* signal = nullptr;
            if (sd_bus_message_new_signal(bus_, &signal, portalPath, shortcutsInterface, "Activated") < 0) continue;
            sd_bus_message_set_destination(signal, session.client.c_str());
            // The trailing 0 is the number of entries in the options array. The timestamp is
            // spelled as a 64-bit type because variadic arguments aren't converted to the width
            // the signature asks for.
            sd_bus_message_append(signal, "osta{sv}", session.path.c_str(), "launcher", std::uint64_t{0}, 0);
            sd_bus_send(bus_, signal, nullptr);
            sd_bus_message_unref(signal);
        }
        int result;
        // Each call handles a single step. It has to run until nothing is left before polling,
        // since messages already read into the library's queue no longer make the descriptor
        // readable.
        while ((result = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (result < 0) return;
        pollfd fds[2] = {{.fd = sd_bus_get_fd(bus_), .events = short(sd_bus_get_events(bus_))},
                         {.fd = wake_.get(), .events = POLLIN}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        std::uint64_t ignored;
        // Resets the counter, or poll would return at once from then on. The descriptor is
        // non-blocking, so this doesn't hang when it was the bus that ended the sleep.
        [[maybe_unused]] auto read = ::read(wake_.get(), &ignored, sizeof ignored);
    }
}

}  // namespace tarnu::test
