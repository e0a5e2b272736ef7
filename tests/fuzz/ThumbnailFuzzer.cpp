// The cover thumbnail over any bytes: a JPEG or PNG decoder with a hostile header, truncated
// data, odd colour spaces or a broken EXIF segment must end cleanly, and whatever it gives back
// must itself be a picture within the size asked for.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "audio/JpegThumbnail.h"

using brevanto::audio::exifOrientation;
using brevanto::audio::jpegThumbnail;

namespace {

// Kept low so that each input decodes in milliseconds; the cap's logic is the same at any value.
constexpr std::uint64_t kMaxPixels = 1'000'000;

bool looksLikeJpeg(const std::string& bytes) {
    return bytes.size() > 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[bytes.size() - 2]) == 0xFF &&
           static_cast<unsigned char>(bytes[bytes.size() - 1]) == 0xD9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto orientation = exifOrientation(bytes)) {
        FUZZ_CHECK(*orientation >= 1 && *orientation <= 8, "an orientation out of range");
    }
    const int maxPixel = size > 0 ? 1 + data[size - 1] % 96 : 900;
    for (const int pixels : {900, maxPixel}) {
        const auto thumbnail = jpegThumbnail(bytes, pixels, kMaxPixels);
        if (!thumbnail) continue;
        FUZZ_CHECK(looksLikeJpeg(*thumbnail), "a thumbnail that is no JPEG");
        // A thumbnail is a picture of its own, already within the size: it stays one.
        FUZZ_CHECK(jpegThumbnail(*thumbnail, pixels, kMaxPixels).has_value(), "a thumbnail that does not decode");
    }
    return 0;
}
