// librsvg and the cairo it draws with, opened on the first SVG icon: together with what they
// pull in (pango, freetype, gdk-pixbuf) they are far more than a helper that never shows an
// icon should map. GLib's and GObject's own calls are linked already, through GIO, so their
// headers come first, outside the hidden block.
#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>
#pragma GCC visibility push(hidden)
#include <cairo.h>
#include <librsvg/rsvg.h>
#pragma GCC visibility pop

#include "lazy/LazyStub.h"

namespace {

brevanto::LazyLibrary& rsvg() {
    static brevanto::LazyLibrary library("librsvg-2.so.2", "SVG app icons (librsvg)");
    return library;
}

// Errors as the library gives them, for a caller that frees what it gets.
void missing(GError** error) {
    if (error && !*error) *error = g_error_new_literal(g_quark_from_static_string("brevanto"), 0, "librsvg is missing");
}

}  // namespace

// cairo comes with librsvg: its symbols are found through librsvg's handle.
#define BREVANTO_RSVG_STUB(result, name, parameters, arguments, failure) \
    BREVANTO_LAZY_STUB(rsvg(), result, name, parameters, arguments, failure)

BREVANTO_RSVG_STUB(RsvgHandle*, rsvg_handle_new_from_data, (const guint8* data, gsize length, GError** error), (data, length, error), (missing(error), nullptr))
BREVANTO_RSVG_STUB(gboolean, rsvg_handle_render_document, (RsvgHandle* handle, cairo_t* cr, const RsvgRectangle* viewport, GError** error), (handle, cr, viewport, error), (missing(error), FALSE))
BREVANTO_RSVG_STUB(cairo_surface_t*, cairo_image_surface_create, (cairo_format_t format, int width, int height), (format, width, height), nullptr)
BREVANTO_RSVG_STUB(cairo_status_t, cairo_surface_status, (cairo_surface_t* surface), (surface), CAIRO_STATUS_NULL_POINTER)
BREVANTO_RSVG_STUB(void, cairo_surface_flush, (cairo_surface_t* surface), (surface), )
BREVANTO_RSVG_STUB(void, cairo_surface_destroy, (cairo_surface_t* surface), (surface), )
BREVANTO_RSVG_STUB(unsigned char*, cairo_image_surface_get_data, (cairo_surface_t* surface), (surface), nullptr)
BREVANTO_RSVG_STUB(int, cairo_image_surface_get_stride, (cairo_surface_t* surface), (surface), 0)
BREVANTO_RSVG_STUB(cairo_t*, cairo_create, (cairo_surface_t* surface), (surface), nullptr)
BREVANTO_RSVG_STUB(cairo_status_t, cairo_status, (cairo_t* cr), (cr), CAIRO_STATUS_NULL_POINTER)
BREVANTO_RSVG_STUB(void, cairo_destroy, (cairo_t* cr), (cr), )
