/*
 * Makes small JPEG and PNG pictures in memory and decodes JPEGs again, so that tests can compare
 * pixels without files on disk. The JPEG makers fill a tightly packed sample buffer, from a
 * painter or from one set of inks, and pass it to one shared libjpeg routine, with an EXIF payload
 * if an orientation is wanted. PNGs go through the platform's encoder instead. A libjpeg error
 * leaves by `longjmp`: while writing it aborts the process, while decoding it becomes an empty
 * result.
 */
#include "TestImages.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "platform/RgbaImage.h"

namespace brevanto::testing {

namespace {

// libjpeg knows just the address of `base`. It has to stay the first member, because `fail` casts
// that address back to `Errors` to find the jump buffer.
struct Errors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg requires that its error handler never returns, and the default one ends the process. The
// 1 makes `setjmp` return non-zero, which selects the error branch there.
[[noreturn]] void fail(j_common_ptr info) { std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1); }

// Writes the low 16 bits of `v` in the chosen byte order: 0x0112 becomes 01 12 when big-endian and
// 12 01 when little-endian.
void put16(std::string& out, unsigned v, bool big) {
    out.push_back(static_cast<char>(big ? v >> 8 : v & 0xFF));
    out.push_back(static_cast<char>(big ? v & 0xFF : v >> 8));
}
// The halves are swapped as well as the bytes within them: 8 becomes 00 00 00 08 or 08 00 00 00.
void put32(std::string& out, std::uint32_t v, bool big) {
    put16(out, big ? v >> 16 : v & 0xFFFF, big);
    put16(out, big ? v & 0xFFFF : v >> 16, big);
}

// Plain libjpeg compression; the fixtures are always valid, so errors only abort.
std::string compress(int width, int height, int components, J_COLOR_SPACE space, const std::vector<std::uint8_t>& samples,
                     const std::string* app1, bool adobe) {
    jpeg_compress_struct info;
    Errors errors;
    // The error manager must be in place before the compressor is created, since creation already
    // reports through it.
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = fail;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(errors.jump)) std::abort();
    jpeg_create_compress(&info);
    // With a null buffer libjpeg allocates the memory itself and enlarges it as needed. It stays
    // ours to release with `free`.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = components;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    if (space == JCS_CMYK) jpeg_set_colorspace(&info, JCS_CMYK);
    // Must follow the colour space calls, which set this flag themselves and would overwrite it.
    info.write_Adobe_marker = adobe ? TRUE : FALSE;
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    // Extra markers may be written only between the start and the first scanline.
    if (app1) {
        jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1->data()),
                          static_cast<unsigned>(app1->size()));
    }
    // Rows lie end to end without padding, so `samples` must hold `stride * height` bytes.
    const std::size_t stride = static_cast<std::size_t>(width) * components;
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + stride * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Finishing flushes the last bytes and settles `buffer` and `size`, so neither can be read
    // earlier.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

}  // namespace

Rgb quadrants(int x, int y, int width, int height) {
    // The middle column belongs to the right half: with a width of 5 the right starts at x = 2.
    // With a width of 1 the half is 0, so the whole picture counts as right.
    const bool right = x >= width / 2;
    const bool bottom = y >= height / 2;
    if (!right && !bottom) return {255, 0, 0};
    if (right && !bottom) return {0, 255, 0};
    if (!right) return {0, 0, 255};
    return {255, 255, 255};
}

std::string exifSegment(int orientation, bool big) {
    // The length is given because the literal contains zero bytes, which would otherwise end the
    // string early.
    std::string out("Exif\0\0", 6);
    out += big ? "MM" : "II";
    put16(out, 42, big);
    // Offsets count from the byte order mark, not from the "Exif" prefix, so 8 is the first byte
    // after the TIFF header.
    put32(out, 8, big);   // IFD0 right after the header
    put16(out, 1, big);   // one entry
    put16(out, 0x0112, big);
    put16(out, 3, big);   // SHORT
    put32(out, 1, big);   // one value
    // A SHORT sits in the first two bytes of the four-byte value field in either byte order, and
    // the next line pads the rest. The whole payload is 6 + 8 + 2 + 12 + 4 = 32 bytes.
    put16(out, static_cast<unsigned>(orientation), big);
    put16(out, 0, big);
    put32(out, 0, big);   // no next IFD
    return out;
}

std::string makeJpeg(int width, int height, const Painter& paint, std::optional<int> orientation, bool bigEndianExif) {
    std::vector<std::uint8_t> samples(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = paint(x, y);
            auto* p = &samples[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    const std::string exif = orientation ? exifSegment(*orientation, bigEndianExif) : std::string();
    return compress(width, height, 3, JCS_RGB, samples, orientation ? &exif : nullptr, false);
}

std::string makeCmykJpeg(int width, int height, std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k) {
    std::vector<std::uint8_t> samples;
    for (int i = 0; i < width * height; ++i) {
        // Inverted inks: full ink, 255, is stored as 0, and no ink as 255.
        for (std::uint8_t ink : {c, m, y, k}) samples.push_back(static_cast<std::uint8_t>(255 - ink));
    }
    return compress(width, height, 4, JCS_CMYK, samples, nullptr, true);
}

std::string makePng(int width, int height, const Painter& paint, const std::function<std::uint8_t(int, int)>& alpha) {
    RgbaImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = paint(x, y);
            auto* p = &image.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            p[3] = alpha ? alpha(x, y) : 255;
        }
    }
    return encodePNG(image).value();
}

// Does no bounds check: x and y must lie inside the picture.
Rgb Decoded::at(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
}

// Gives nothing on a fatal libjpeg error. Damage that libjpeg merely warns about, such as missing
// pixel data, still yields a picture.
std::optional<Decoded> decodeJpeg(const std::string& bytes) {
    Decoded out;  // before setjmp: the jump must not skip its destructor
    jpeg_decompress_struct info;
    Errors errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = fail;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Reading the header picks a default output space, so this must come after it, and before
    // decompression starts.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    // The output size is valid only once decompression has started.
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(out.width) * 3 * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

}  // namespace brevanto::testing
