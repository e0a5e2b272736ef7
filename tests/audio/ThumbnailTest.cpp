// Covers leave as JPEGs of at most 900 pixels on the longer side, turned upright, never
// enlarged; anything that is no picture gives nothing, without reading past its bytes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestImages.h"
#include "audio/JpegThumbnail.h"

namespace brevanto::testing {
namespace {

using audio::exifOrientation;
using audio::jpegThumbnail;

// Captures the size by value, so the painter can outlive this call.
Painter quadrantsOf(int width, int height) {
    return [=](int x, int y) { return quadrants(x, y, width, height); };
}

// A colour within JPEG's loss of the expected one.
::testing::AssertionResult near(Rgb got, Rgb want) {
    const auto off = [](int a, int b) { return std::abs(a - b) > 40; };
    if (off(got.r, want.r) || off(got.g, want.g) || off(got.b, want.b)) {
        return ::testing::AssertionFailure() << "got (" << int(got.r) << "," << int(got.g) << "," << int(got.b)
                                             << "), want (" << int(want.r) << "," << int(want.g) << ","
                                             << int(want.b) << ")";
    }
    return ::testing::AssertionSuccess();
}

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

TEST(Thumbnail, SizesFollowTheLongerSideAndNeverGrow) {
    struct Case {
        const char* what;
        std::string image;
        int width, height;
    };
    // The longer side goes to 900 and the other follows in proportion: 2000x1000 gives 1000 x 900
    // / 2000 = 450. For 1x3000 the width would be 0.3, and one column must remain. Sides of 900 or
    // less stay as they are, and 901 is the first that shrinks.
    const Case cases[] = {
        {"2000x1000 JPEG", makeJpeg(2000, 1000, quadrantsOf(2000, 1000)), 900, 450},
        {"2000x1000 PNG", makePng(2000, 1000, quadrantsOf(2000, 1000)), 900, 450},
        {"1000x2000 JPEG", makeJpeg(1000, 2000, quadrantsOf(1000, 2000)), 450, 900},
        {"100x100 JPEG stays", makeJpeg(100, 100, quadrantsOf(100, 100)), 100, 100},
        {"100x100 PNG stays", makePng(100, 100, quadrantsOf(100, 100)), 100, 100},
        {"900x300 JPEG stays", makeJpeg(900, 300, quadrantsOf(900, 300)), 900, 300},
        {"901x901 JPEG shrinks by one", makeJpeg(901, 901, quadrantsOf(901, 901)), 900, 900},
        {"1x3000 PNG keeps one column", makePng(1, 3000, quadrantsOf(1, 3000)), 1, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto thumbnail = jpegThumbnail(c.image, 900);
        ASSERT_TRUE(thumbnail.has_value());
        const auto decoded = decodeJpeg(*thumbnail);
        ASSERT_TRUE(decoded.has_value()) << "the thumbnail is no JPEG";
        EXPECT_EQ(decoded->width, c.width);
        EXPECT_EQ(decoded->height, c.height);
        // A single column has no left half to look at; `quadrants` paints it green over white.
        if (c.width > 1) {
            // Shrinking keeps the picture where it was.
            EXPECT_TRUE(near(decoded->at(c.width / 4, c.height / 4), kRed));
            EXPECT_TRUE(near(decoded->at(c.width * 3 / 4, c.height * 3 / 4), kWhite));
        }
    }
}

TEST(Thumbnail, OrientationTurnsThePictureUpright) {
    // The stored picture: red top left, green top right, blue bottom left, white bottom right.
    // Each row: where those corners end up once shown the way EXIF says.
    struct Case {
        int orientation;
        bool swaps;
        Rgb topLeft, topRight, bottomLeft, bottomRight;
    };
    // Orientation 6 is a quarter turn clockwise: the stored bottom left, blue, comes out top left
    // and the stored top left, red, top right. From 5 to 8 the sides swap, so the 1200x600 picture
    // becomes 450x900 instead of 900x450. The eight rows all differ, so no orientation can pass
    // for another.
    const Case cases[] = {
        {1, false, kRed, kGreen, kBlue, kWhite},   {2, false, kGreen, kRed, kWhite, kBlue},
        {3, false, kWhite, kBlue, kGreen, kRed},   {4, false, kBlue, kWhite, kRed, kGreen},
        {5, true, kRed, kBlue, kGreen, kWhite},    {6, true, kBlue, kRed, kWhite, kGreen},
        {7, true, kWhite, kGreen, kBlue, kRed},    {8, true, kGreen, kWhite, kRed, kBlue},
    };
    // Both byte orders, since the EXIF data states its own and the reader has to follow it.
    for (const bool big : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE("orientation " + std::to_string(c.orientation) + (big ? " big-endian" : " little-endian"));
            const auto thumbnail = jpegThumbnail(makeJpeg(1200, 600, quadrantsOf(1200, 600), c.orientation, big), 900);
            ASSERT_TRUE(thumbnail.has_value());
            const auto d = decodeJpeg(*thumbnail);
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->width, c.swaps ? 450 : 900);
            EXPECT_EQ(d->height, c.swaps ? 900 : 450);
            const int w = d->width, h = d->height;
            EXPECT_TRUE(near(d->at(w / 4, h / 4), c.topLeft));
            EXPECT_TRUE(near(d->at(w * 3 / 4, h / 4), c.topRight));
            EXPECT_TRUE(near(d->at(w / 4, h * 3 / 4), c.bottomLeft));
            EXPECT_TRUE(near(d->at(w * 3 / 4, h * 3 / 4), c.bottomRight));
        }
    }
}

TEST(Thumbnail, ColourSpacesBecomeRgb) {
    // Transparent PNG pixels are laid over black; a CMYK JPEG's inks become RGB.
    const auto png = jpegThumbnail(makePng(40, 20, [](int, int) { return kWhite; },
                                           [](int x, int) { return x < 20 ? std::uint8_t{0} : std::uint8_t{255}; }),
                                   900);
    ASSERT_TRUE(png.has_value());
    const auto p = decodeJpeg(*png);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(near(p->at(5, 10), {0, 0, 0}));
    EXPECT_TRUE(near(p->at(35, 10), kWhite));

    const auto cmyk = jpegThumbnail(makeCmykJpeg(40, 20, 255, 0, 0, 0), 900);  // full cyan
    ASSERT_TRUE(cmyk.has_value());
    const auto c = decodeJpeg(*cmyk);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->width, 40);
    // Cyan takes away red alone, hence 0, 255, 255. Inks read without undoing the inversion would
    // not give this colour.
    EXPECT_TRUE(near(c->at(20, 10), {0, 255, 255}));
}

// The declared size of a JPEG's first frame header, rewritten.
std::string withJpegSize(std::string jpeg, unsigned width, unsigned height) {
    // Starts after the two-byte start marker and looks for FF C0, the baseline frame header. From
    // there two bytes hold the length and one the precision, then come the height at +5 and the
    // width at +7, high byte first. The bound keeps the furthest write, at +8, inside the string.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) {
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height & 0xFF);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width & 0xFF);
            return jpeg;
        }
    }
    // Marks the test as failed but carries on, and the bytes go back unchanged.
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

// The checksum PNG uses, worked out bit by bit without a table. It starts from all ones and is
// inverted at the end.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied just for set bits, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG whose header chunk declares this size, with a valid checksum, and no pixels after it.
std::string pngDeclaring(std::uint32_t width, std::uint32_t height) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string chunk = "IHDR";
    for (std::uint32_t v : {width, height}) {
        // PNG numbers are big-endian: 10000 goes out as 00 00 27 10.
        for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<char>((v >> s) & 0xFF));
    }
    chunk += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    // The length, 13, counts the data alone: 4 + 4 + 5 bytes. It covers neither the chunk's name
    // nor the checksum.
    png += std::string("\x00\x00\x00\x0D", 4) + chunk;
    // The checksum covers the name and the data but not the length. It has to match, or a reader
    // could turn the file away for that and never get to the declared size.
    const std::uint32_t crc = crc32(chunk);
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<char>((crc >> s) & 0xFF));
    return png;
}

TEST(Thumbnail, WhatIsNoPictureGivesNothing) {
    const std::string jpeg = makeJpeg(300, 200, quadrantsOf(300, 200));
    const std::string png = makePng(300, 200, quadrantsOf(300, 200));
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The cut files keep a valid beginning, so the failure has to be noticed at different depths.
    // libjpeg by itself only warns when pixel data runs out, yet half a JPEG must give nothing
    // here. The oversized pictures are a few bytes that claim a lot: 60000 x 60000 is 3.6 billion
    // pixels, more than a signed 32-bit int can hold, and 10000 x 10000 is 100 million.
    const Case cases[] = {
        {"empty", ""},
        {"an HTML error page", "<!DOCTYPE html><html><body>404 Not Found</body></html>"},
        {"a JPEG cut in its header", jpeg.substr(0, 40)},
        {"a JPEG cut in its pixels", jpeg.substr(0, jpeg.size() / 2)},
        {"a PNG cut in its header", png.substr(0, 20)},
        {"a PNG cut in its pixels", png.substr(0, png.size() / 2)},
        {"a JPEG start and then noise", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(500, '\x5A')},
        {"a PNG signature and then noise", png.substr(0, 8) + std::string(500, '\x5A')},
        {"a JPEG declaring 60000x60000", withJpegSize(jpeg, 60000, 60000)},
        {"a JPEG declaring no width", withJpegSize(jpeg, 0, 200)},
        {"a PNG declaring 10000x10000", pngDeclaring(10000, 10000)},
        {"a GIF", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(jpegThumbnail(c.bytes, 900).has_value()) << c.what;
    }
}

TEST(Thumbnail, PicturesOverThePixelCapAreRefused) {
    const std::string jpeg = makeJpeg(400, 300, quadrantsOf(400, 300));
    const std::string png = makePng(400, 300, quadrantsOf(400, 300));
    // 400 x 300 is exactly 120000 pixels, so the cap itself is still allowed and one less refuses
    // the picture. Both sides are under 900, so the size limit plays no part.
    for (const auto* bytes : {&jpeg, &png}) {
        EXPECT_TRUE(jpegThumbnail(*bytes, 900, 120'000).has_value());
        EXPECT_FALSE(jpegThumbnail(*bytes, 900, 119'999).has_value());
    }
}

TEST(Thumbnail, ExifOrientationIsReadOnlyFromWellFormedSegments) {
    const std::string good = exifSegment(6, true);
    std::string wrongType = good;
    // The offsets count the 6-byte prefix, the 8-byte TIFF header and the 2-byte entry count, so
    // the entry starts at 16. Its tag takes two bytes and its type the next two; in big-endian
    // order index 19 is the type's low byte.
    wrongType[6 + 8 + 2 + 3] = 4;  // LONG in place of SHORT
    std::string farIfd = good;
    // The low byte of the IFD offset: 0x7F is 127, while only 26 bytes follow the prefix.
    farIfd[6 + 7] = 0x7F;  // IFD0 past the end
    std::string manyEntries = good;
    // The count becomes 65535 entries of 12 bytes each, far more than the segment holds.
    manyEntries[6 + 8] = static_cast<char>(0xFF);  // more entries than bytes
    manyEntries[6 + 9] = static_cast<char>(0xFF);
    // Clears the high byte of the tag, 0x0112 becoming 0x0012. With the first entry no match, a
    // reader that trusts the count would walk on past the end.
    manyEntries[6 + 10] = 0;  // and the first is not the orientation
    struct Case {
        const char* what;
        std::string segment;
        std::optional<int> orientation;
    };
    // Cutting 8 of the 32 bytes leaves 24, so the entry, which spans bytes 16 to 27, loses its
    // value field. Values outside 1 to 8 give nothing, hence the rows for 0 and 9.
    const Case cases[] = {
        {"big-endian", good, 6},
        {"little-endian", exifSegment(8, false), 8},
        {"not EXIF", "JFIF" + good.substr(4), std::nullopt},
        {"cut after the header", good.substr(0, 12), std::nullopt},
        {"cut inside the entry", good.substr(0, good.size() - 8), std::nullopt},
        {"wrong type", wrongType, std::nullopt},
        {"IFD past the end", farIfd, std::nullopt},
        {"entry count past the end", manyEntries, std::nullopt},
        {"orientation 9", exifSegment(9, true), std::nullopt},
        {"orientation 0", exifSegment(0, false), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exifOrientation(c.segment), c.orientation) << c.what;
    }
}

}  // namespace
}  // namespace brevanto::testing
