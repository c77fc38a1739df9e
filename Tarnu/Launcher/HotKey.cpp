/*
 * Grabs Space with the picked modifiers on the X root window, recognises its presses and gives a
 * window the focus as of the last one. The constructor looks up the keycode once; registerShortcut
 * grabs with it and records the accepted masks in grabbed_, which releaseAll hands back. Raw
 * events come in through X11HotKeyFilter to handle, which stores the press time and queues
 * `pressed`. activate reuses that time, so it does nothing until handle has accepted a press.
 */
#include "Tarnu/Launcher/HotKey.h"

#include <xcb/xcb.h>

#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tarnu {

namespace {

constexpr std::uint32_t spaceKeysym = 0x20;
// Num Lock is the second modifier on every common keyboard map.
constexpr std::uint16_t numLock = XCB_MOD_MASK_2;
constexpr std::uint16_t capsLock = XCB_MOD_MASK_LOCK;

// Alt is taken to be the first modifier. The bits add up: Alt+Space gives 8, Ctrl+Alt+Space 4 + 8
// = 12, Shift+Alt+Space 1 + 8 = 9.
std::uint16_t maskOf(HotKeyCombination combination) {
    switch (combination) {
        case HotKeyCombination::altSpace:
            return XCB_MOD_MASK_1;
        case HotKeyCombination::controlAltSpace:
            return XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
        case HotKeyCombination::shiftAltSpace:
            return XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1;
        case HotKeyCombination::off:
            return 0;
    }
    return 0;
}

std::uint8_t findSpace(xcb_connection_t* connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, static_cast<xcb_keycode_t>(first), count), nullptr),
        &std::free);
    // X keycodes start at 8, so 0 can stand for a keyboard without Space or a failed request.
    if (!reply) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int per = reply->keysyms_per_keycode;
    // The map is a flat table with `per` symbols to a keycode. With first 8 and per 7, a Space at
    // index 57 * 7 = 399 is code 57 and gives keycode 65.
    for (int code = 0; code < count; ++code)
        for (int i = 0; i < per; ++i)
            if (syms[code * per + i] == spaceKeysym) return static_cast<std::uint8_t>(first + code);
    return 0;
}

}  // namespace

std::string_view pickerTitle(HotKeyCombination combination) {
    switch (combination) {
        case HotKeyCombination::altSpace:
            return "Alt+Space";
        case HotKeyCombination::controlAltSpace:
            return "Ctrl+Alt+Space";
        case HotKeyCombination::shiftAltSpace:
            return "Shift+Alt+Space";
        case HotKeyCombination::off:
            return "Off";
    }
    return "Off";
}

X11HotKey::X11HotKey(xcb_connection_t* connection, std::uint32_t root) : connection_(connection), root_(root) {
    if (connection_ && !xcb_connection_has_error(connection_)) keycode_ = findSpace(connection_);
}

X11HotKey::~X11HotKey() { releaseAll(); }

void X11HotKey::releaseAll() {
    if (!connection_) return;
    for (auto mods : grabbed_) xcb_ungrab_key(connection_, keycode_, root_, mods);
    // A round trip, not only a flush: once this returns the server has let
    // the keys go, so another program (or a new combination) can take them
    // at once rather than racing our queued requests.
    if (!grabbed_.empty()) std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    grabbed_.clear();
    modifiers_ = 0;
}

HotKeyStatus X11HotKey::registerShortcut(HotKeyCombination combination) {
    releaseAll();
    // Off counts as registered: the old grabs are gone and nothing else was asked for.
    if (combination == HotKeyCombination::off) return status_ = HotKeyStatus::registered;
    if (!connection_ || xcb_connection_has_error(connection_) || keycode_ == 0)
        return status_ = HotKeyStatus::unavailable;
    const std::uint16_t mods = maskOf(combination);
    // Every grab is sent first and each is checked after, so one round trip
    // answers all four.
    std::vector<std::pair<std::uint16_t, xcb_void_cookie_t>> sent;
    // A grab matches the modifier state exactly, so each lock state needs its own: for Alt+Space
    // the masks are 8, 10, 24 and 26.
    for (std::uint16_t extra : {std::uint16_t{0}, capsLock, numLock, static_cast<std::uint16_t>(capsLock | numLock)}) {
        const auto with = static_cast<std::uint16_t>(mods | extra);
        sent.emplace_back(with, xcb_grab_key_checked(connection_, 1, root_, with, keycode_, XCB_GRAB_MODE_ASYNC,
                                                     XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    // The loop runs on past a refusal so that every accepted mask reaches grabbed_; releaseAll
    // could not give back one that is missing there.
    for (const auto& [with, cookie] : sent) {
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
            refused = true;
            std::free(error);
        } else {
            grabbed_.push_back(with);
        }
    }
    if (refused) {
        // Another client holds the combination: give back what we did get.
        releaseAll();
        return status_ = HotKeyStatus::taken;
    }
    modifiers_ = mods;
    return status_ = HotKeyStatus::registered;
}

bool X11HotKey::isPress(const void* xcbEvent) const {
    if (!xcbEvent || grabbed_.empty()) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(xcbEvent);
    if ((event->response_type & 0x7F) != XCB_KEY_PRESS) return false;
    const auto* press = static_cast<const xcb_key_press_event_t*>(xcbEvent);
    // Drops the locks and the pointer button bits above 0xFF. Alt with both locks and button 1
    // held is 256 + 26 = 282, which becomes 8 and matches Alt+Space; with Shift added it becomes 9
    // and does not.
    const auto state = static_cast<std::uint16_t>(press->state & ~(capsLock | numLock) & 0xFF);
    return press->detail == keycode_ && state == modifiers_;
}

bool X11HotKey::handle(const void* xcbEvent) {
    if (!isPress(xcbEvent)) return false;
    pressTime_ = static_cast<const xcb_key_press_event_t*>(xcbEvent)->time;
    // Never inside the event dispatch: the toggle runs on the next turn.
    QTimer::singleShot(0, &context_, [this] {
        // Looked up when the timer fires, so a handler cleared since then is skipped. context_ is
        // a member, so destroying the hot key cancels the call.
        if (pressed) pressed();
    });
    return true;
}

std::uint32_t X11HotKey::atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : XCB_ATOM_NONE;
}

void X11HotKey::activate(std::uint32_t window) {
    if (!connection_ || xcb_connection_has_error(connection_) || pressTime_ == 0 || window == 0) return;
    const std::uint32_t userTime = atom("_NET_WM_USER_TIME");
    if (userTime != XCB_ATOM_NONE)
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, userTime, XCB_ATOM_CARDINAL, 32, 1,
                            &pressTime_);
    // A window manager names itself on the root window.
    const std::uint32_t check = atom("_NET_SUPPORTING_WM_CHECK");
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> manager(
        check == XCB_ATOM_NONE
            ? nullptr
            : xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, root_, check, XCB_ATOM_WINDOW, 0, 1),
                                     nullptr),
        &std::free);
    const std::uint32_t active = atom("_NET_ACTIVE_WINDOW");
    // One 32-bit value was asked for and the length is in bytes, so 4 means that a window id is
    // there.
    if (manager && xcb_get_property_value_length(manager.get()) >= 4 && active != XCB_ATOM_NONE) {
        // Sent to the root window with the substructure masks, which is how such requests reach
        // the window manager; it decides on the focus.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = active;
        message.data.data32[0] = 2;  // a request on the person's behalf
        message.data.data32[1] = pressTime_;
        message.data.data32[2] = 0;
        xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    } else {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, window, pressTime_);
    }
    // xcb buffers requests; without the flush the last one could sit here until something else is
    // sent.
    xcb_flush(connection_);
}

bool X11HotKeyFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    // Other platforms pass messages of another layout under another name; the cast in isPress
    // holds for this type alone.
    if (eventType != "xcb_generic_event_t") return false;
    return key_.handle(message);
}

}  // namespace tarnu
