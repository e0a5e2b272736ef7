// libxcb and the extensions the window table reads (X-Resource, Xinerama, RandR), opened when
// a display is first asked for: a helper without one never maps them. Without them every
// display reads as unreachable.
#pragma GCC visibility push(hidden)
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xinerama.h>
#pragma GCC visibility pop

#include "lazy/LazyStub.h"

namespace {

// Shared by the XCB_STUB functions, so the core protocol calls succeed or fail to load together.
// Building the static stores the names and maps nothing; the first stub called, normally
// xcb_connect, triggers the dlopen.
brevanto::LazyLibrary& xcbLibrary() {
    // libX11 is itself built on libxcb, so if Xlib has been opened already, the loader returns the
    // copy it has mapped and does not load a second one.
    static brevanto::LazyLibrary library("libxcb.so.1", "the X display (libxcb)");
    return library;
}

// Kept apart from the core library, so that a system without libxcb-res loses the window owners
// but can still read the windows. The query then yields a null reply, and the iterator stub an
// iterator whose rem is 0, so a loop that runs while rem is not 0 ends at once.
brevanto::LazyLibrary& resLibrary() {
    // The connection passed to these functions was made through xcbLibrary(). That works because
    // the extension library depends on the same libxcb, which the loader maps once per process,
    // although the two handles are opened separately with RTLD_LOCAL.
    static brevanto::LazyLibrary library("libxcb-res.so.0", "window owners (libxcb-res)");
    return library;
}

// Xinerama and RandR both describe monitors, and having an object for each means that one can be
// missing while the other still answers. The fallbacks here agree with each other: a null reply, a
// null screen array and a length of 0, so a loop bounded by the length does not touch the array.
brevanto::LazyLibrary& xineramaLibrary() {
    static brevanto::LazyLibrary library("libxcb-xinerama.so.0", "monitors (libxcb-xinerama)");
    return library;
}

// The monitor iterator falls back to an empty one, as with the client ids, and the version query
// to a null reply, which a caller has to treat as RandR not being there. If the library is present
// but lacks one of these functions, just that stub falls back, because symbols are looked up one
// by one.
brevanto::LazyLibrary& randrLibrary() {
    // The feature text shares the word "monitors" with the Xinerama one; the library name in
    // brackets is what tells the two apart in the log.
    static brevanto::LazyLibrary library("libxcb-randr.so.0", "monitors (libxcb-randr)");
    return library;
}

}  // namespace

// XCB_STUB(int, xcb_flush, (xcb_connection_t* a0), (a0), 0) defines the C function xcb_flush,
// looks up "xcb_flush" in libxcb and returns either target(a0) or 0. The brackets round the
// parameters and the arguments are needed: they keep the commas inside one macro argument.
#define XCB_STUB(result, name, parameters, arguments, failure) \
    BREVANTO_LAZY_STUB(xcbLibrary(), result, name, parameters, arguments, failure)

// The real xcb_connect reports failure through xcb_connection_has_error and not through null, so
// that stub answers 1: the usual check after connecting also catches a missing library. The other
// fallbacks stay consistent along a call chain. A request gives a zeroed cookie, its reply
// function null, and the children or name of a reply null with length 0. xcb_poll_for_event gives
// null, as for an empty queue, which ends a loop that drains events. The error pointer of a reply
// call is not written, so a caller that reads it must set it to null beforehand.
XCB_STUB(xcb_connection_t*, xcb_connect, (const char* a0, int* a1), (a0, a1), nullptr)
XCB_STUB(void, xcb_disconnect, (xcb_connection_t* a0), (a0), )
XCB_STUB(int, xcb_connection_has_error, (xcb_connection_t* a0), (a0), 1)
XCB_STUB(const xcb_setup_t*, xcb_get_setup, (xcb_connection_t* a0), (a0), nullptr)
XCB_STUB(xcb_screen_iterator_t, xcb_setup_roots_iterator, (const xcb_setup_t* a0), (a0), {})
XCB_STUB(void, xcb_screen_next, (xcb_screen_iterator_t* a0), (a0), )
XCB_STUB(int, xcb_get_file_descriptor, (xcb_connection_t* a0), (a0), -1)
XCB_STUB(int, xcb_flush, (xcb_connection_t* a0), (a0), 0)
XCB_STUB(xcb_generic_event_t*, xcb_poll_for_event, (xcb_connection_t* a0), (a0), nullptr)
XCB_STUB(xcb_intern_atom_cookie_t, xcb_intern_atom, (xcb_connection_t* a0, uint8_t a1, uint16_t a2, const char* a3), (a0, a1, a2, a3), {})
XCB_STUB(xcb_intern_atom_reply_t*, xcb_intern_atom_reply, (xcb_connection_t* a0, xcb_intern_atom_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
XCB_STUB(xcb_get_property_cookie_t, xcb_get_property, (xcb_connection_t* a0, uint8_t a1, xcb_window_t a2, xcb_atom_t a3, xcb_atom_t a4, uint32_t a5, uint32_t a6), (a0, a1, a2, a3, a4, a5, a6), {})
XCB_STUB(xcb_get_property_reply_t*, xcb_get_property_reply, (xcb_connection_t* a0, xcb_get_property_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
XCB_STUB(void*, xcb_get_property_value, (const xcb_get_property_reply_t* a0), (a0), nullptr)
XCB_STUB(int, xcb_get_property_value_length, (const xcb_get_property_reply_t* a0), (a0), 0)
XCB_STUB(xcb_get_window_attributes_cookie_t, xcb_get_window_attributes, (xcb_connection_t* a0, xcb_window_t a1), (a0, a1), {})
XCB_STUB(xcb_get_window_attributes_reply_t*, xcb_get_window_attributes_reply, (xcb_connection_t* a0, xcb_get_window_attributes_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
XCB_STUB(xcb_get_geometry_cookie_t, xcb_get_geometry, (xcb_connection_t* a0, xcb_drawable_t a1), (a0, a1), {})
XCB_STUB(xcb_get_geometry_reply_t*, xcb_get_geometry_reply, (xcb_connection_t* a0, xcb_get_geometry_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
XCB_STUB(xcb_translate_coordinates_cookie_t, xcb_translate_coordinates, (xcb_connection_t* a0, xcb_window_t a1, xcb_window_t a2, int16_t a3, int16_t a4), (a0, a1, a2, a3, a4), {})
XCB_STUB(xcb_translate_coordinates_reply_t*, xcb_translate_coordinates_reply, (xcb_connection_t* a0, xcb_translate_coordinates_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
XCB_STUB(xcb_void_cookie_t, xcb_change_window_attributes, (xcb_connection_t* a0, xcb_window_t a1, uint32_t a2, const void* a3), (a0, a1, a2, a3), {})
XCB_STUB(xcb_void_cookie_t, xcb_send_event, (xcb_connection_t* a0, uint8_t a1, xcb_window_t a2, uint32_t a3, const char* a4), (a0, a1, a2, a3, a4), {})
XCB_STUB(xcb_void_cookie_t, xcb_configure_window, (xcb_connection_t* a0, xcb_window_t a1, uint16_t a2, const void* a3), (a0, a1, a2, a3), {})
XCB_STUB(xcb_void_cookie_t, xcb_map_window, (xcb_connection_t* a0, xcb_window_t a1), (a0, a1), {})
XCB_STUB(xcb_query_tree_cookie_t, xcb_query_tree, (xcb_connection_t* a0, xcb_window_t a1), (a0, a1), {})
XCB_STUB(xcb_query_tree_reply_t*, xcb_query_tree_reply, (xcb_connection_t* a0, xcb_query_tree_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
XCB_STUB(xcb_window_t*, xcb_query_tree_children, (const xcb_query_tree_reply_t* a0), (a0), nullptr)
XCB_STUB(int, xcb_query_tree_children_length, (const xcb_query_tree_reply_t* a0), (a0), 0)
XCB_STUB(xcb_get_input_focus_cookie_t, xcb_get_input_focus, (xcb_connection_t* a0), (a0), {})
XCB_STUB(xcb_get_input_focus_reply_t*, xcb_get_input_focus_reply, (xcb_connection_t* a0, xcb_get_input_focus_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
XCB_STUB(xcb_query_extension_cookie_t, xcb_query_extension, (xcb_connection_t* a0, uint16_t a1, const char* a2), (a0, a1, a2), {})
XCB_STUB(xcb_query_extension_reply_t*, xcb_query_extension_reply, (xcb_connection_t* a0, xcb_query_extension_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
XCB_STUB(xcb_get_atom_name_cookie_t, xcb_get_atom_name, (xcb_connection_t* a0, xcb_atom_t a1), (a0, a1), {})
XCB_STUB(xcb_get_atom_name_reply_t*, xcb_get_atom_name_reply, (xcb_connection_t* a0, xcb_get_atom_name_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
XCB_STUB(char*, xcb_get_atom_name_name, (const xcb_get_atom_name_reply_t* a0), (a0), nullptr)
XCB_STUB(int, xcb_get_atom_name_name_length, (const xcb_get_atom_name_reply_t* a0), (a0), 0)

BREVANTO_LAZY_STUB(resLibrary(), xcb_res_query_client_ids_cookie_t, xcb_res_query_client_ids, (xcb_connection_t* a0, uint32_t a1, const xcb_res_client_id_spec_t* a2), (a0, a1, a2), {})
BREVANTO_LAZY_STUB(resLibrary(), xcb_res_query_client_ids_reply_t*, xcb_res_query_client_ids_reply, (xcb_connection_t* a0, xcb_res_query_client_ids_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
BREVANTO_LAZY_STUB(resLibrary(), xcb_res_client_id_value_iterator_t, xcb_res_query_client_ids_ids_iterator, (const xcb_res_query_client_ids_reply_t* a0), (a0), {})
BREVANTO_LAZY_STUB(resLibrary(), void, xcb_res_client_id_value_next, (xcb_res_client_id_value_iterator_t* a0), (a0), )
BREVANTO_LAZY_STUB(resLibrary(), uint32_t*, xcb_res_client_id_value_value, (const xcb_res_client_id_value_t* a0), (a0), nullptr)
BREVANTO_LAZY_STUB(resLibrary(), int, xcb_res_client_id_value_value_length, (const xcb_res_client_id_value_t* a0), (a0), 0)

BREVANTO_LAZY_STUB(xineramaLibrary(), xcb_xinerama_is_active_cookie_t, xcb_xinerama_is_active, (xcb_connection_t* a0), (a0), {})
BREVANTO_LAZY_STUB(xineramaLibrary(), xcb_xinerama_is_active_reply_t*, xcb_xinerama_is_active_reply, (xcb_connection_t* a0, xcb_xinerama_is_active_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
BREVANTO_LAZY_STUB(xineramaLibrary(), xcb_xinerama_query_screens_cookie_t, xcb_xinerama_query_screens, (xcb_connection_t* a0), (a0), {})
BREVANTO_LAZY_STUB(xineramaLibrary(), xcb_xinerama_query_screens_reply_t*, xcb_xinerama_query_screens_reply, (xcb_connection_t* a0, xcb_xinerama_query_screens_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
BREVANTO_LAZY_STUB(xineramaLibrary(), xcb_xinerama_screen_info_t*, xcb_xinerama_query_screens_screen_info, (const xcb_xinerama_query_screens_reply_t* a0), (a0), nullptr)
BREVANTO_LAZY_STUB(xineramaLibrary(), int, xcb_xinerama_query_screens_screen_info_length, (const xcb_xinerama_query_screens_reply_t* a0), (a0), 0)

BREVANTO_LAZY_STUB(randrLibrary(), xcb_randr_query_version_cookie_t, xcb_randr_query_version, (xcb_connection_t* a0, uint32_t a1, uint32_t a2), (a0, a1, a2), {})
BREVANTO_LAZY_STUB(randrLibrary(), xcb_randr_query_version_reply_t*, xcb_randr_query_version_reply, (xcb_connection_t* a0, xcb_randr_query_version_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
BREVANTO_LAZY_STUB(randrLibrary(), xcb_randr_get_monitors_cookie_t, xcb_randr_get_monitors, (xcb_connection_t* a0, xcb_window_t a1, uint8_t a2), (a0, a1, a2), {})
BREVANTO_LAZY_STUB(randrLibrary(), xcb_randr_get_monitors_reply_t*, xcb_randr_get_monitors_reply, (xcb_connection_t* a0, xcb_randr_get_monitors_cookie_t a1, xcb_generic_error_t** a2), (a0, a1, a2), nullptr)
BREVANTO_LAZY_STUB(randrLibrary(), xcb_randr_monitor_info_iterator_t, xcb_randr_get_monitors_monitors_iterator, (const xcb_randr_get_monitors_reply_t* a0), (a0), {})
BREVANTO_LAZY_STUB(randrLibrary(), void, xcb_randr_monitor_info_next, (xcb_randr_monitor_info_iterator_t* a0), (a0), )
BREVANTO_LAZY_STUB(randrLibrary(), xcb_void_cookie_t, xcb_randr_select_input, (xcb_connection_t* a0, xcb_window_t a1, uint16_t a2), (a0, a1, a2), {})
