/*
 * Turns the bytes of a JPEG or PNG into a small upright JPEG. jpegThumbnail tells the format by
 * its first bytes and has it decoded into a Raster, which is then shrunk, turned as the EXIF data
 * says and encoded again; a failure in decoding or encoding ends in none. libjpeg reports errors
 * by a jump back into the run functions, so these work on job structs of plain values and
 * pointers, while the vectors and strings belong to their callers.
 */
#include "audio/JpegThumbnail.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>

namespace brevanto::audio {

namespace {

constexpr int kQuality = 85;
// Progressive files can hold any number of scans, each a pass over the whole picture.
constexpr int kMaxScans = 500;
// Progressive decoding keeps every coefficient of the full-size picture.
constexpr long kMaxDecoderMemory = 384L << 20;

// Interleaved 8-bit samples, top row first.
struct Raster {
    int width = 0;
    int height = 0;
    // 4 between the decode of a CMYK picture and cmykToRgb, otherwise 3. `samples` holds width *
    // height * channels bytes without row padding.
    int channels = 3;
    std::vector<std::uint8_t> samples;
};

// Reports a lack of memory as false, because an exception leaving the callers would skip the
// release of the decoder's own memory.
bool resizeSamples(std::vector<std::uint8_t>& samples, std::size_t size) noexcept {
    try {
        samples.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// ---- libjpeg: the functions that call setjmp hold only trivially destructible locals, so
// the error exit's longjmp never skips a destructor.

struct JpegErrors {
    jpeg_error_mgr base;  // first, so the library's pointer is also ours
    std::jmp_buf jump;
};

[[noreturn]] void jpegFail(j_common_ptr info) {
    // libjpeg requires that its error exit does not return; the jump lands in the setjmp of the
    // run function that is active.
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

// Warnings are kept quiet; a file that ends early would be padded with grey, so it fails.
void jpegMessage(j_common_ptr info, int level) {
    // Negative levels are warnings, the rest are trace messages, which are dropped.
    if (level < 0) {
        info->err->num_warnings++;
        if (info->err->msg_code == JWRN_JPEG_EOF) jpegFail(info);
    }
}

void jpegSilent(j_common_ptr) {}

void jpegProgress(j_common_ptr info) {
    // The library calls this again and again while it works, which makes it the place to stop a
    // file with too many scans. The cast is valid for a decompressor only, hence the test before
    // it.
    if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxScans) {
        jpegFail(info);
    }
}

void installErrors(JpegErrors& errors) {
    // Fills in the whole table, so it must come before the three replacements.
    jpeg_std_error(&errors.base);
    errors.base.error_exit = jpegFail;
    errors.base.emit_message = jpegMessage;
    errors.base.output_message = jpegSilent;
}

struct JpegDecodeJob {
    const unsigned char* data;
    unsigned long size;
    int maxPixel;
    std::uint64_t maxSourcePixels;
    // Owned by the caller, outside the function the error jump returns to, so its destructor still
    // runs after a failure.
    std::vector<std::uint8_t>* samples;  // filled with the decoded rows
    int sourceWidth = 0;
    int sourceHeight = 0;
    int width = 0;
    int height = 0;
    int channels = 0;
    bool cmyk = false;
    bool invertedCmyk = false;
    int orientation = 1;
};

// The smallest of libjpeg's n/8 scales that keeps the longer side at `maxPixel` or more, so
// the shrink that follows still averages.
int scaleNumerator(unsigned longer, int maxPixel) {
    for (int n = 1; n < 8; ++n) {
        // Rounds up as libjpeg does for its output size. For a longer side of 3000 and a limit of
        // 900, n = 1 gives 375, n = 2 gives 750 and n = 3 gives 1125, so 3 is returned. A picture
        // below the limit gets 8, its full size.
        if ((static_cast<std::uint64_t>(longer) * n + 7) / 8 >= static_cast<std::uint64_t>(maxPixel)) return n;
    }
    return 8;
}

bool runJpegDecode(JpegDecodeJob& job) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    jpeg_progress_mgr progress;
    // The error table is set and the jump target armed before the decoder is created, since
    // creating it can already fail.
    info.err = &errors.base;
    installErrors(errors);
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // Set after the creation, which clears the struct except for its error table.
    progress.progress_monitor = jpegProgress;
    info.progress = &progress;
    info.mem->max_memory_to_use = kMaxDecoderMemory;
    jpeg_mem_src(&info, job.data, job.size);
    // Markers are dropped unless asked for before the header is read. APP1 is where EXIF data
    // sits.
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
    // The size is checked from the header alone, before memory for the picture is taken. The
    // product is formed in 64 bits so that large sides cannot wrap it.
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || info.image_width == 0 || info.image_height == 0 ||
        static_cast<std::uint64_t>(info.image_width) * info.image_height > job.maxSourcePixels) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1) continue;
        // Other data can use APP1 as well; such a marker yields no orientation and the search goes
        // on.
        const auto found = exifOrientation(
            std::string_view(reinterpret_cast<const char*>(marker->data), marker->data_length));
        if (found) {
            job.orientation = *found;
            break;
        }
    }
    // libjpeg turns YCbCr and greyscale into RGB, but not CMYK: that is converted below.
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
        info.out_color_space = JCS_CMYK;
        job.cmyk = true;
        job.invertedCmyk = info.saw_Adobe_marker;
    } else {
        info.out_color_space = JCS_RGB;
    }
    // The scale has to be set between reading the header and starting the decode, which works out
    // the output size from it.
    info.scale_num = static_cast<unsigned>(scaleNumerator(std::max(info.image_width, info.image_height), job.maxPixel));
    info.scale_denom = 8;
    job.sourceWidth = static_cast<int>(info.image_width);
    job.sourceHeight = static_cast<int>(info.image_height);

    jpeg_start_decompress(&info);
    job.width = static_cast<int>(info.output_width);
    job.height = static_cast<int>(info.output_height);
    job.channels = info.output_components;
    const std::size_t stride = static_cast<std::size_t>(job.width) * job.channels;
    // This size uses the scaled dimensions, so a large photo takes only the memory of its reduced
    // form here.
    if (!resizeSamples(*job.samples, stride * job.height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // The library advances output_scanline itself; each round hands it the place of the next row
    // inside `samples`.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = job.samples->data() + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// An output buffer of the job's own; whatever fills it is appended to `out`.
struct JpegEncodeJob {
    jpeg_destination_mgr destination;  // first, so the library's pointer is also ours
    const std::uint8_t* rgb;
    int width;
    int height;
    std::string* out;
    JOCTET chunk[16384];
};

bool appendChunk(JpegEncodeJob& job, std::size_t size) noexcept {
    try {
        job.out->append(reinterpret_cast<const char*>(job.chunk), size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void destinationStart(j_compress_ptr info) {
    auto* job = reinterpret_cast<JpegEncodeJob*>(info->dest);
    // Offers the whole chunk again; destinationFull also uses this after each flush.
    job->destination.next_output_byte = job->chunk;
    job->destination.free_in_buffer = sizeof job->chunk;
}

boolean destinationFull(j_compress_ptr info) {
    auto* job = reinterpret_cast<JpegEncodeJob*>(info->dest);
    // When this is called the whole chunk is full, so all of it is written without a look at the
    // counter. ERREXIT leaves through jpegFail and does not return.
    if (!appendChunk(*job, sizeof job->chunk)) ERREXIT(info, JERR_FILE_WRITE);
    destinationStart(info);
    return TRUE;
}

void destinationEnd(j_compress_ptr info) {
    auto* job = reinterpret_cast<JpegEncodeJob*>(info->dest);
    // The last chunk is usually part full: with 16000 of 16384 bytes still free, 384 are appended.
    if (!appendChunk(*job, sizeof job->chunk - job->destination.free_in_buffer)) ERREXIT(info, JERR_FILE_WRITE);
}

bool runJpegEncode(JpegEncodeJob& job) {
    jpeg_compress_struct info;
    JpegErrors errors;
    info.err = &errors.base;
    installErrors(errors);
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    job.destination.init_destination = destinationStart;
    job.destination.empty_output_buffer = destinationFull;
    job.destination.term_destination = destinationEnd;
    info.dest = &job.destination;
    info.image_width = static_cast<JDIMENSION>(job.width);
    info.image_height = static_cast<JDIMENSION>(job.height);
    info.input_components = 3;
    // The defaults that follow are chosen from the input colour space, so it must be set first;
    // the quality comes after them because they set one of their own.
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, kQuality, TRUE);
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = static_cast<std::size_t>(job.width) * 3;
    while (info.next_scanline < info.image_height) {
        // The library's row type is not const, but the encoder only reads the samples.
        JSAMPROW row = const_cast<JSAMPROW>(job.rgb + stride * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// ---- Pixels

void cmykToRgb(Raster& raster, bool inverted) {
    const std::size_t pixels = static_cast<std::size_t>(raster.width) * raster.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        // In place: pixel i is read whole before its three samples are written at i * 3.
        std::uint8_t in[4];
        std::memcpy(in, &raster.samples[i * 4], 4);
        // Adobe's files store the inks inverted (255 = no ink).
        const int k = inverted ? in[3] : 255 - in[3];
        for (int c = 0; c < 3; ++c) {
            const int ink = inverted ? in[c] : 255 - in[c];
            raster.samples[i * 3 + c] = static_cast<std::uint8_t>((ink * k + 127) / 255);
        }
    }
    raster.channels = 3;
    // Cuts off the tail only after the last pixel has moved, since the four-sample pixels reach to
    // the old end.
    raster.samples.resize(pixels * 3);
}

// Source spans of one axis: output i covers [i * ratio, (i + 1) * ratio) of the source.
struct Span {
    int first;
    std::vector<float> weights;  // per source sample from `first`, summing to 1
};

std::vector<Span> spans(int from, int to) {
    std::vector<Span> out(static_cast<std::size_t>(to));
    // Example: 5 samples to 2 gives a ratio of 2.5. Output 0 covers samples 0 to 2 by 1, 1 and
    // 0.5, so the weights are 0.4, 0.4 and 0.2; output 1 starts at sample 2 with 0.2, 0.4 and 0.4.
    // The shared sample is split between both.
    const double ratio = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
        const double start = i * ratio;
        const double end = std::min(static_cast<double>(from), (i + 1) * ratio);
        // The clamps keep both ends inside the source even if the floating-point products round
        // past it, and each span has at least one sample.
        const int first = std::min(from - 1, static_cast<int>(start));
        const int last = std::min(from - 1, std::max(first, static_cast<int>(std::ceil(end)) - 1));
        Span& span = out[static_cast<std::size_t>(i)];
        span.first = first;
        double total = 0;
        for (int j = first; j <= last; ++j) {
            const double cover = std::max(0.0, std::min(end, j + 1.0) - std::max(start, static_cast<double>(j)));
            span.weights.push_back(static_cast<float>(cover));
            total += cover;
        }
        // Dividing by the total keeps brightness even: weights that did not sum to 1 would lighten
        // or darken the picture.
        for (float& w : span.weights) w = total > 0 ? static_cast<float>(w / total) : 1.0f / span.weights.size();
    }
    return out;
}

// Area average down to width x height (each no larger than the source's).
Raster shrink(const Raster& source, int width, int height) {
    if (width == source.width && height == source.height) return source;
    const int ch = source.channels;
    const auto columns = spans(source.width, width);
    const auto rows = spans(source.height, height);

    // The rows are narrowed first, then the columns are averaged from this buffer, which costs far
    // less than weighing a whole rectangle for each pixel. Floats are kept in between so that
    // rounding happens once, at the end.
    std::vector<float> across(static_cast<std::size_t>(width) * source.height * ch);
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* in = &source.samples[static_cast<std::size_t>(y) * source.width * ch];
        float* out = &across[static_cast<std::size_t>(y) * width * ch];
        for (int x = 0; x < width; ++x) {
            const Span& span = columns[static_cast<std::size_t>(x)];
            for (int c = 0; c < ch; ++c) {
                float sum = 0;
                for (std::size_t k = 0; k < span.weights.size(); ++k) {
                    sum += span.weights[k] * in[(span.first + k) * ch + c];
                }
                out[x * ch + c] = sum;
            }
        }
    }
    Raster out;
    out.width = width;
    out.height = height;
    out.channels = ch;
    out.samples.resize(static_cast<std::size_t>(width) * height * ch);
    const std::size_t stride = static_cast<std::size_t>(width) * ch;
    for (int y = 0; y < height; ++y) {
        const Span& span = rows[static_cast<std::size_t>(y)];
        for (std::size_t i = 0; i < stride; ++i) {
            float sum = 0;
            for (std::size_t k = 0; k < span.weights.size(); ++k) {
                // Whole rows of `across` are weighted, so the index within the row already covers
                // both the column and the channel.
                sum += span.weights[k] * across[(span.first + k) * stride + i];
            }
            out.samples[y * stride + i] = static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
        }
    }
    return out;
}

// EXIF orientations: 2 to 4 mirror or turn in place, 5 to 8 swap the sides.
Raster oriented(const Raster& source, int orientation) {
    if (orientation < 2 || orientation > 8) return source;
    const int w = source.width;
    const int h = source.height;
    const bool swaps = orientation >= 5;
    Raster out;
    out.width = swaps ? h : w;
    out.height = swaps ? w : h;
    out.channels = source.channels;
    out.samples.resize(source.samples.size());
    // Walks the output and looks up where each pixel comes from, so every output pixel is written
    // once. With orientation 6 and a 4 x 2 source, the output is 2 x 4 and its top left pixel
    // comes from (0, 1), the source's bottom left: a quarter turn clockwise.
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            int sx = x;
            int sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; sy = y; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sx = x; sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
            }
            std::memcpy(&out.samples[(static_cast<std::size_t>(y) * out.width + x) * out.channels],
                        &source.samples[(static_cast<std::size_t>(sy) * w + sx) * source.channels],
                        static_cast<std::size_t>(source.channels));
        }
    }
    return out;
}

std::optional<Raster> decodeJpeg(std::string_view data, int maxPixel, std::uint64_t maxSourcePixels,
                                 int& sourceWidth, int& sourceHeight, int& orientation) {
    Raster raster;
    JpegDecodeJob job{reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()),
                      maxPixel, maxSourcePixels, &raster.samples};
    if (!runJpegDecode(job)) return std::nullopt;
    raster.width = job.width;
    raster.height = job.height;
    raster.channels = job.channels;
    if (job.cmyk) {
        // cmykToRgb reads four samples for each pixel, so another count would take it past the
        // buffer.
        if (job.channels != 4) return std::nullopt;
        cmykToRgb(raster, job.invertedCmyk);
    } else if (job.channels != 3) {
        return std::nullopt;
    }
    // The output parameters are written on success only; after a failure the caller's values
    // stand.
    sourceWidth = job.sourceWidth;
    sourceHeight = job.sourceHeight;
    orientation = job.orientation;
    return raster;
}

std::optional<Raster> decodePng(std::string_view data, std::uint64_t maxSourcePixels) {
    png_image image;
    // libpng expects the struct cleared apart from the version, and the later calls rely on what
    // the first one stores in it.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
    if (image.width == 0 || image.height == 0 ||
        static_cast<std::uint64_t>(image.width) * image.height > maxSourcePixels) {
        // Once the header has been read the struct owns memory, so each early exit has to free it.
        png_image_free(&image);
        return std::nullopt;
    }
    // Must be set before PNG_IMAGE_SIZE, which counts bytes by this format: three for each pixel.
    image.format = PNG_FORMAT_RGB;
    Raster raster;
    raster.width = static_cast<int>(image.width);
    raster.height = static_cast<int>(image.height);
    if (!resizeSamples(raster.samples, PNG_IMAGE_SIZE(image))) {
        png_image_free(&image);
        return std::nullopt;
    }
    // Transparent parts are laid over black: JPEG has no alpha.
    png_color background{0, 0, 0};
    if (!png_image_finish_read(&image, &background, raster.samples.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return raster;
}

std::optional<std::string> encodeJpeg(const Raster& raster) {
    std::string out;
    // On the heap because the job carries its 16 KB chunk. The raster must have three channels, as
    // the encoder's row stride assumes.
    auto job = std::make_unique<JpegEncodeJob>();
    job->rgb = raster.samples.data();
    job->width = raster.width;
    job->height = raster.height;
    job->out = &out;
    if (!runJpegEncode(*job)) return std::nullopt;
    return out;
}

std::uint32_t readUnsigned(std::string_view bytes, std::size_t at, int size, bool bigEndian) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
        // Takes the bytes from the most significant down: 01 12 in big endian and 12 01 in little
        // endian both give 0x0112. The caller must have checked that `size` bytes exist at `at`,
        // and four are the most that fit.
        const auto byte = static_cast<std::uint8_t>(bytes[at + (bigEndian ? i : size - 1 - i)]);
        value = (value << 8) | byte;
    }
    return value;
}

}  // namespace

std::optional<int> exifOrientation(std::string_view app1) {
    // The length is given because the text holds zero bytes, at which a plain literal would be cut
    // off.
    static constexpr std::string_view kHeader("Exif\0\0", 6);
    if (!app1.starts_with(kHeader)) return std::nullopt;
    // Offsets inside the data count from here, not from the start of the marker.
    const std::string_view tiff = app1.substr(kHeader.size());
    if (tiff.size() < 8) return std::nullopt;
    bool big;
    if (tiff.starts_with("MM")) {
        big = true;
    } else if (tiff.starts_with("II")) {
        big = false;
    } else {
        return std::nullopt;
    }
    if (readUnsigned(tiff, 2, 2, big) != 42) return std::nullopt;
    // Kept in 64 bits: the offset comes from the file and may be close to 4 GB, where a 32-bit sum
    // could wrap and pass the range check.
    const std::uint64_t ifd = readUnsigned(tiff, 4, 4, big);
    if (ifd + 2 > tiff.size()) return std::nullopt;
    const std::uint32_t entries = readUnsigned(tiff, static_cast<std::size_t>(ifd), 2, big);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = ifd + 2 + std::uint64_t{12} * i;
        // The entry count is the file's own claim, so each entry is checked against the real size.
        // With the directory at 8, its count takes bytes 8 and 9, entry 0 starts at 10 and entry 1
        // at 22.
        if (entry + 12 > tiff.size()) return std::nullopt;
        const auto at = static_cast<std::size_t>(entry);
        if (readUnsigned(tiff, at, 2, big) != 0x0112) continue;
        // One SHORT, kept in the first two bytes of the value field.
        if (readUnsigned(tiff, at + 2, 2, big) != 3 || readUnsigned(tiff, at + 4, 4, big) != 1) return std::nullopt;
        const std::uint32_t value = readUnsigned(tiff, at + 8, 2, big);
        // Outside 1 to 8 there is no such orientation; none lets the caller keep its default of 1,
        // which means upright.
        if (value < 1 || value > 8) return std::nullopt;
        return static_cast<int>(value);
    }
    return std::nullopt;
}

std::optional<std::string> jpegThumbnail(std::string_view data, int maxPixel, std::uint64_t maxSourcePixels) {
    if (maxPixel < 1) return std::nullopt;
    static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
    std::optional<Raster> raster;
    int sourceWidth = 0;
    int sourceHeight = 0;
    int orientation = 1;
    if (data.size() >= 3 && static_cast<std::uint8_t>(data[0]) == 0xFF && static_cast<std::uint8_t>(data[1]) == 0xD8 &&
        static_cast<std::uint8_t>(data[2]) == 0xFF) {
        raster = decodeJpeg(data, maxPixel, maxSourcePixels, sourceWidth, sourceHeight, orientation);
    } else if (data.starts_with(kPngSignature)) {
        // No orientation is read for a PNG, so it stays 1, and the decode is at full size.
        raster = decodePng(data, maxSourcePixels);
        if (raster) {
            sourceWidth = raster->width;
            sourceHeight = raster->height;
        }
    }
    // Also the way out for data that starts with neither signature.
    if (!raster || raster->width < 1 || raster->height < 1) return std::nullopt;

    // The size follows from the picture's own size, not from the scaled decode.
    const int longer = std::max(sourceWidth, sourceHeight);
    int width = sourceWidth;
    int height = sourceHeight;
    if (longer > maxPixel) {
        // Example: 3000 x 2000 with a limit of 900 is decoded at 3/8 as 1125 x 750, while the
        // scale of 0.3 taken from the original gives 900 x 600. A smaller picture keeps its size.
        const double scale = static_cast<double>(maxPixel) / longer;
        // A very thin picture would round to 0: 5000 x 1 gives a height of 0.18, which is raised
        // to 1.
        width = std::max(1, static_cast<int>(std::lround(sourceWidth * scale)));
        height = std::max(1, static_cast<int>(std::lround(sourceHeight * scale)));
    }
    // shrink() can only reduce, so the target must not exceed what was decoded.
    width = std::min(width, raster->width);
    height = std::min(height, raster->height);
    // Shrinking comes first because width and height refer to the stored sides; a quarter turn
    // then swaps them, 900 x 600 to 600 x 900, and the longer side keeps its limit. It also leaves
    // fewer pixels to turn.
    return encodeJpeg(oriented(shrink(*raster, width, height), orientation));
}

}  // namespace brevanto::audio
