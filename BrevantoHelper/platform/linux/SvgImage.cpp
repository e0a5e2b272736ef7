/*
 * Draws an SVG document into a square cairo image with librsvg and converts the result to plain
 * RGBA bytes. The document is parsed, rendered into an ARGB32 surface, flushed, and then copied
 * pixel by pixel while the premultiplication is undone. The library objects sit in owning
 * pointers, so a failure at any step returns none and releases what was made so far.
 */
#include "platform/linux/SvgImage.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace brevanto {

namespace {

// Bounds the memory for one picture: 1024 * 1024 * 4 bytes is 4 MiB for the surface and as much
// again for the result.
constexpr int kLargestEdge = 1024;

struct SurfaceFree {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextFree {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct HandleFree {
    void operator()(RsvgHandle* handle) const { g_object_unref(handle); }
};

}  // namespace

std::optional<RgbaImage> renderSVG(const std::string& document, int pixels) {
    if (document.empty() || pixels <= 0 || pixels > kLargestEdge) return std::nullopt;
    GError* error = nullptr;
    std::unique_ptr<RsvgHandle, HandleFree> handle(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(document.data()), document.size(), &error));
    // The error is only freed; whether parsing worked is decided by the handle.
    if (error) g_error_free(error);
    if (!handle) return std::nullopt;

    std::unique_ptr<cairo_surface_t, SurfaceFree> surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels));
    if (!surface || cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    {
        // The inner block destroys the drawing context before the surface's pixels are read.
        std::unique_ptr<cairo_t, ContextFree> cr(cairo_create(surface.get()));
        if (!cr || cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
        const RsvgRectangle viewport{0, 0, double(pixels), double(pixels)};
        error = nullptr;
        const bool drawn = rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error);
        if (error) g_error_free(error);
        if (!drawn) return std::nullopt;
    }
    // Cairo requires a flush before its pixel memory is read directly, as drawing may still be
    // pending.
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    // Rows may be padded, so the loop steps by `stride`; a smaller one than a row of pixels would
    // make it read into the next row.
    if (!data || stride < pixels * 4) return std::nullopt;

    // Cairo's pixels are premultiplied 32-bit words in native order: alpha in the top byte.
    RgbaImage image;
    image.width = image.height = pixels;
    image.pixels.resize(static_cast<std::size_t>(pixels) * pixels * 4);
    for (int y = 0; y < pixels; ++y) {
        for (int x = 0; x < pixels; ++x) {
            std::uint32_t word = 0;
            std::memcpy(&word, data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
            const std::uint32_t alpha = word >> 24;
            auto* out = &image.pixels[(static_cast<std::size_t>(y) * pixels + x) * 4];
            for (int c = 0; c < 3; ++c) {
                // The shift is 16, 8 and 0 for c = 0, 1 and 2, which picks red, green and blue out
                // of the word.
                const std::uint32_t premultiplied = (word >> (16 - 8 * c)) & 0xFF;
                // Divides the alpha back out, rounded to nearest: a stored 64 at alpha 128 gives
                // (64 * 255 + 64) / 128 = 128. Alpha 0 would divide by zero and has no colour to
                // recover. The cap holds a channel larger than its alpha, which would come out
                // above 255.
                out[c] = alpha == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (premultiplied * 255 + alpha / 2) / alpha));
            }
            out[3] = static_cast<std::uint8_t>(alpha);
        }
    }
    return image;
}

}  // namespace brevanto
