// libxkbcommon, opened when a key is first translated.
#pragma GCC visibility push(hidden)
// The header names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>
#pragma GCC visibility pop

#include "lazy/LazyStub.h"

namespace {

// Each of these three functions holds its library object in a function-local static, built on the
// first call and shared by later ones. C++ makes that construction happen once even when threads
// race to it, and a caller can't meet the object before it is built.
brevanto::LazyLibrary& xkbLibrary() {
    static brevanto::LazyLibrary library("libxkbcommon.so.0", "keyboard layouts (libxkbcommon)");
    return library;
}

// Kept apart from xkbLibrary(), since the X11 keymap functions live in a shared object of their
// own.
brevanto::LazyLibrary& xkbX11Library() {
    static brevanto::LazyLibrary library("libxkbcommon-x11.so.0", "the server's keymap (libxkbcommon-x11)");
    return library;
}

// xcb_xkb_select_events is the one stub below that goes through this library; it belongs to xcb's
// XKB extension, not to libxkbcommon.
brevanto::LazyLibrary& xcbXkbLibrary() {
    static brevanto::LazyLibrary library("libxcb-xkb.so.1", "the server's keymap (libxcb-xkb)");
    return library;
}

}  // namespace

// Every stub names its library, return type, function, parameter list, argument list and a last
// value of the return type, left empty for void. The parentheses keep the commas of the two lists
// from splitting the macro's arguments. Many of the last values are those with which libxkbcommon
// itself reports failure: nullptr for a pointer, XKB_MOD_INVALID for a modifier index, 0 for the
// extension setup and -1 for a device id. The signatures must match the headers included above.
BREVANTO_LAZY_STUB(xkbLibrary(), struct xkb_context*, xkb_context_new, (enum xkb_context_flags flags), (flags), nullptr)
BREVANTO_LAZY_STUB(xkbLibrary(), void, xkb_context_set_log_level, (struct xkb_context* context, enum xkb_log_level level), (context, level), )
BREVANTO_LAZY_STUB(xkbLibrary(), void, xkb_context_unref, (struct xkb_context* context), (context), )
BREVANTO_LAZY_STUB(xkbLibrary(), xkb_mod_index_t, xkb_keymap_mod_get_index, (struct xkb_keymap* keymap, const char* name), (keymap, name), XKB_MOD_INVALID)
BREVANTO_LAZY_STUB(xkbLibrary(), struct xkb_keymap*, xkb_keymap_new_from_names, (struct xkb_context* context, const struct xkb_rule_names* names, enum xkb_keymap_compile_flags flags), (context, names, flags), nullptr)
BREVANTO_LAZY_STUB(xkbLibrary(), void, xkb_keymap_unref, (struct xkb_keymap* keymap), (keymap), )
BREVANTO_LAZY_STUB(xkbLibrary(), int, xkb_state_key_get_utf8, (struct xkb_state* state, xkb_keycode_t key, char* buffer, size_t size), (state, key, buffer, size), 0)
BREVANTO_LAZY_STUB(xkbLibrary(), struct xkb_state*, xkb_state_new, (struct xkb_keymap* keymap), (keymap), nullptr)
BREVANTO_LAZY_STUB(xkbLibrary(), void, xkb_state_unref, (struct xkb_state* state), (state), )
BREVANTO_LAZY_STUB(xkbLibrary(), enum xkb_state_component, xkb_state_update_mask, (struct xkb_state* state, xkb_mod_mask_t depressed_mods, xkb_mod_mask_t latched_mods, xkb_mod_mask_t locked_mods, xkb_layout_index_t depressed_layout, xkb_layout_index_t latched_layout, xkb_layout_index_t locked_layout), (state, depressed_mods, latched_mods, locked_mods, depressed_layout, latched_layout, locked_layout), static_cast<xkb_state_component>(0))
BREVANTO_LAZY_STUB(xkbLibrary(), xkb_layout_index_t, xkb_state_serialize_layout, (struct xkb_state* state, enum xkb_state_component components), (state, components), 0)
BREVANTO_LAZY_STUB(xkbX11Library(), int, xkb_x11_setup_xkb_extension, (xcb_connection_t* a0, uint16_t a1, uint16_t a2, enum xkb_x11_setup_xkb_extension_flags a3, uint16_t* a4, uint16_t* a5, uint8_t* a6, uint8_t* a7), (a0, a1, a2, a3, a4, a5, a6, a7), 0)
BREVANTO_LAZY_STUB(xkbX11Library(), int32_t, xkb_x11_get_core_keyboard_device_id, (xcb_connection_t* a0), (a0), -1)
BREVANTO_LAZY_STUB(xkbX11Library(), struct xkb_keymap*, xkb_x11_keymap_new_from_device, (struct xkb_context* a0, xcb_connection_t* a1, int32_t a2, enum xkb_keymap_compile_flags a3), (a0, a1, a2, a3), nullptr)
BREVANTO_LAZY_STUB(xkbX11Library(), struct xkb_state*, xkb_x11_state_new_from_device, (struct xkb_keymap* a0, xcb_connection_t* a1, int32_t a2), (a0, a1, a2), nullptr)
BREVANTO_LAZY_STUB(xcbXkbLibrary(), xcb_void_cookie_t, xcb_xkb_select_events, (xcb_connection_t* a0, xcb_xkb_device_spec_t a1, uint16_t a2, uint16_t a3, uint16_t a4, uint16_t a5, uint16_t a6, const void* a7), (a0, a1, a2, a3, a4, a5, a6, a7), {})
