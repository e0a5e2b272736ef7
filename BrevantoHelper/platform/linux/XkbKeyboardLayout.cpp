/*
 * Turns Mac key codes into the text they type, using an xkb keymap compiled either from layout
 * names on disk or from the core keyboard of an X server. Both public queries take the mutex and
 * then go through compiled(), which builds the keymap on first use and builds it again once the
 * server has reported a change. Each translation works on a fresh xkb state, so no modifier or
 * dead key carries over from one call to the next.
 */
#include "platform/linux/XkbKeyboardLayout.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <xcb/xcb.h>
// The header names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/linux/MacKeyCodes.h"

namespace brevanto {

namespace {

// A modifier the keymap doesn't know gives 0, which adds nothing to a mask; index 4 gives 1 << 4 =
// 16.
xkb_mod_mask_t maskOf(xkb_keymap* keymap, const char* name) {
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
    return index == XKB_MOD_INVALID ? 0 : (xkb_mod_mask_t{1} << index);
}

}  // namespace

struct XkbKeyboardLayout::Keymap {
    Names names;
    std::mutex mutex;
    bool compiled = false;
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_mod_mask_t shift = 0;
    xkb_mod_mask_t numLock = 0;
    xkb_layout_index_t group = 0;
    // The server's keymap: its connection, keyboard and the first number of its events.
    xcb_connection_t* server = nullptr;
    std::int32_t device = -1;
    std::uint8_t events = 0;

    // Also cleans up after a fromServer that gives up halfway, since the connection is stored here
    // before it is checked.
    ~Keymap() {
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
        if (server) xcb_disconnect(server);
    }

    // Whether the server said its keyboard or keymap changed since the last look.
    bool serverChanged() {
        // Empties the queue without blocking, so a burst of events costs one recompile and none is
        // left to trigger another.
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(server)) {
            // The top bit only marks events sent by another client, so it is masked off: with a
            // base of 85, both 0x55 and 0xD5 match. All XKB events share this one number, so
            // new-keyboard and map events both count.
            changed |= (event->response_type & 0x7F) == events;
            std::free(event);
        }
        return changed;
    }

    void compile() {
        // The context outlives recompiles. The flag keeps the XKB_DEFAULT_* environment variables
        // from filling in for the names given here.
        if (!context) context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        if (!context) return;
        xkb_context_set_log_level(context, XKB_LOG_LEVEL_CRITICAL);
        xkb_keymap* fresh = nullptr;
        group = 0;
        if (server) {
            fresh = xkb_x11_keymap_new_from_device(context, server, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
            if (fresh) {
                // This state is needed only to learn which layout is active now: with "us,de"
                // loaded and German switched on, group becomes 1.
                if (xkb_state* state = xkb_x11_state_new_from_device(fresh, server, device)) {
                    group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
                    xkb_state_unref(state);
                }
            }
        } else {
            // Holds bare pointers into `names`, which stays alive for the whole call.
            const xkb_rule_names rules{names.rules.c_str(), names.model.c_str(), names.layout.c_str(),
                                       names.variant.c_str(), nullptr};
            fresh = xkb_keymap_new_from_names(context, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
        }
        if (!fresh) return;  // keep the last good keymap
        if (keymap) xkb_keymap_unref(keymap);
        keymap = fresh;
        // Modifier indices belong to one keymap, so both masks have to be worked out again with
        // every new one.
        shift = maskOf(keymap, XKB_MOD_NAME_SHIFT);
        numLock = maskOf(keymap, XKB_MOD_NAME_NUM);
    }
};

namespace {

// KEY="value" or KEY=value, as the console's setup writes it.
std::string unquote(std::string value) {
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // Only a matching pair is removed. The size check keeps a lone quote from counting as both
    // ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

// A file that can't be opened leaves the defaults. Later lines win over earlier ones; an empty
// XKBLAYOUT is ignored, while an empty XKBVARIANT clears the variant.
XkbKeyboardLayout::Names XkbKeyboardLayout::systemNames(const std::filesystem::path& file) {
    Names names;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = unquote(line.substr(equals + 1));
        if (key == "XKBLAYOUT" && !value.empty()) names.layout = value;
        if (key == "XKBVARIANT") names.variant = value;
    }
    return names;
}

XkbKeyboardLayout::XkbKeyboardLayout() : keymap_(std::make_unique<Keymap>()) {}

XkbKeyboardLayout::XkbKeyboardLayout(const Names& names) : keymap_(std::make_unique<Keymap>()) {
    keymap_->names = names;
}

std::shared_ptr<XkbKeyboardLayout> XkbKeyboardLayout::fromServer(const std::string& displayName) {
    xcb_connection_t* server = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    if (!server) return nullptr;
    std::shared_ptr<XkbKeyboardLayout> layout(new XkbKeyboardLayout());
    Keymap& k = *layout->keymap_;
    // Ownership passes to the Keymap before the error check, so every early return below
    // disconnects through its destructor.
    k.server = server;
    if (xcb_connection_has_error(server) != 0) return nullptr;
    std::uint8_t events = 0;
    if (!xkb_x11_setup_xkb_extension(server, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &events, nullptr)) {
        return nullptr;
    }
    k.events = events;
    k.device = xkb_x11_get_core_keyboard_device_id(server);
    if (k.device < 0) return nullptr;
    // A new keyboard (setxkbmap) or a changed map: the next translation reads the keymap again.
    const std::uint16_t wanted = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    const std::uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
                                XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                                XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events(server, static_cast<xcb_xkb_device_spec_t>(k.device), wanted, 0, wanted, parts, parts, nullptr);
    // xcb buffers requests and polling for events doesn't send them, so without the flush the
    // selection could sit unsent and changes go unnoticed.
    xcb_flush(server);
    return layout;
}

// Compiled on first use, not at start: it reads the xkb data and takes a few hundred KB.
const XkbKeyboardLayout::Keymap& XkbKeyboardLayout::compiled() const {
    // The caller must hold the mutex. Events are drained before compiling, so a change that
    // arrives during the compile is seen by the next call.
    Keymap& k = *keymap_;
    const bool changed = k.server && k.serverChanged();
    if (!k.compiled || changed) {
        // Set before the attempt, so a failed compile isn't repeated on each call; only a change
        // on the server leads to another try.
        k.compiled = true;
        k.compile();
    }
    return k;
}

XkbKeyboardLayout::~XkbKeyboardLayout() = default;

bool XkbKeyboardLayout::usable() const {
    std::lock_guard lock(keymap_->mutex);
    return compiled().keymap != nullptr;
}

std::optional<std::string> XkbKeyboardLayout::translate(std::uint16_t keyCode, bool shift) const {
    std::lock_guard lock(keymap_->mutex);
    const Keymap& k = compiled();
    if (!k.keymap) return std::nullopt;
    const auto evdev = evdevCode(keyCode);
    if (!evdev) return std::nullopt;
    xkb_state* state = xkb_state_new(k.keymap);
    if (!state) return std::nullopt;
    // Shift counts as held down, Num Lock as locked and the group as the locked layout.
    xkb_state_update_mask(state, shift ? k.shift : 0, 0, k.numLock, 0, 0, k.group);
    char text[64];
    // xkb key codes are the evdev codes plus 8, so evdev 30 is looked up as 38.
    const int length = xkb_state_key_get_utf8(state, *evdev + 8, text, sizeof text);
    xkb_state_unref(state);
    // The length returned is what the text needs, without its terminator: 63 bytes fit, 64 or more
    // were cut off. Zero means the key types no text.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace brevanto
