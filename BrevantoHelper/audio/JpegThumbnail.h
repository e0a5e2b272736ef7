#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::audio {

// Pictures larger than this are refused from their header, before any pixel is decoded.
inline constexpr std::uint64_t kThumbnailMaxSourcePixels = 50'000'000;

// A JPEG or PNG picture as a JPEG (quality 85) whose longer side is at most `maxPixel`, with
// the picture's EXIF orientation applied; smaller pictures keep their size. None when the
// bytes are no picture this reads, or one of more than `maxSourcePixels` pixels.
std::optional<std::string> jpegThumbnail(std::string_view data, int maxPixel,
                                         std::uint64_t maxSourcePixels = kThumbnailMaxSourcePixels);

// The orientation (1...8) in a JPEG's EXIF segment (the APP1 payload, starting with
// "Exif\0\0"); none when it has none or the segment is malformed.
std::optional<int> exifOrientation(std::string_view app1);

}  // namespace brevanto::audio
