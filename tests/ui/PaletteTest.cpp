/*
 * Pins the design values the interface draws with: colours for each appearance, corner radii and
 * text styles, along with their conversion to QColor and QFont. Expected values are written out as
 * literals instead of being taken from the constants under test, so an accidental edit to a
 * constant fails here. The colour and text tests first check the plain values, then the operations
 * that derive new ones, such as opacity, scaled and withWeight. The Qt checks come last because
 * they build on those values. No test needs a fixture, a window or shared state.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QFont>

#include "style/Palette.h"
#include "style/QtStyle.h"
#include "style/Radius.h"
#include "style/TextStyle.h"

namespace brevanto::testing {
namespace {

// One row of the colour table. The accessor is kept as a function pointer and called inside the
// test, so the table itself holds no colour object. The hex numbers carry no alpha; it stands
// beside each of them.
struct AdaptiveCase {
    const char* name;
    const Color& (*colour)();
    std::uint32_t dark;
    double darkAlpha;
    std::uint32_t light;
    double lightAlpha;
};

// Written from the table in dark-then-light order, the opposite of the code, so a swapped or
// mistyped value shows here.
const AdaptiveCase kAdaptive[] = {
    {"onInk", Palette::onInk, 0x151514, 1, 0xFFFFFF, 1},
    {"ink", Palette::ink, 0xECEAE4, 1, 0x111111, 1},
    {"line", Palette::line, 0xECEAE4, 0.2, 0x111111, 0.16},
    {"surface", Palette::surface, 0x1E1E1C, 1, 0xF7F6F3, 1},
    {"fill", Palette::fill, 0x2E2E2B, 1, 0xECEBE7, 1},
    {"raised", Palette::raised, 0x282826, 1, 0xFFFFFF, 1},
    {"shadow", Palette::shadow, 0x000000, 0.65, 0x111111, 0.3},
    {"muted", Palette::muted, 0xA2A19C, 1, 0x64635E, 1},
    {"positive", Palette::positive, 0x2BB3A9, 1, 0x0E8F87, 1},
    {"subtle", Palette::subtle, 0xC9C7C0, 1, 0x55554F, 1},
    {"track", Palette::track, 0x3A3A38, 1, 0xD3D1CB, 1},
    {"knob", Palette::knob, 0xECEAE4, 1, 0xFFFFFF, 1},
    {"dim", Palette::dim, 0x6E6D68, 1, 0xA3A29C, 1},
    {"trackOn", Palette::trackOn, 0x8A8984, 1, 0x111111, 1},
    {"background", Palette::background, 0x151514, 1, 0xECEBE7, 1},
    {"secondary", Palette::secondary, 0xAEADA8, 1, 0x5D5C57, 1},
    {"pressed", Palette::pressed, 0x2E2E2B, 1, 0xE6E4DF, 1},
    {"glass", Palette::glass, 0x282826, 0.82, 0xFAF9F7, 0.78},
    {"warm", Palette::warm, 0x4A3E36, 1, 0xE8D9C8, 1},
    {"cool", Palette::cool, 0x2B3138, 1, 0xD6DBDA, 1},
    {"scrim", Palette::scrim, 0x151514, 0.55, 0xFFFFFF, 0.55},
    {"accentText", Palette::accentText, 0xFF6645, 1, 0xBA4127, 1},
};

TEST(PaletteTest, EveryAdaptiveColourResolvesPerAppearance) {
    for (const auto& c : kAdaptive) {
        // Names the colour in a failure message, which would otherwise show only the loop's common
        // line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.colour().resolve(Appearance::darkAqua), Rgba::hex(c.dark, c.darkAlpha));
        EXPECT_EQ(c.colour().resolve(Appearance::aqua), Rgba::hex(c.light, c.lightAlpha));
        // An appearance that is neither of the two known ones falls back to the light value.
        EXPECT_EQ(c.colour().resolve(Appearance::other), Rgba::hex(c.light, c.lightAlpha));
        // The same object on every use.
        EXPECT_EQ(&c.colour(), &c.colour());
    }
}

TEST(PaletteTest, HexTakesTheLowest24Bits) {
    // The top byte 0xAB is dropped, not read as alpha: red is 0x2B, or 43 / 255, and alpha is the
    // 0.5 passed beside it.
    const Rgba c = Rgba::hex(0xAB2BB3A9, 0.5);
    EXPECT_DOUBLE_EQ(c.red, 0x2B / 255.0);
    EXPECT_DOUBLE_EQ(c.green, 0xB3 / 255.0);
    EXPECT_DOUBLE_EQ(c.blue, 0xA9 / 255.0);
    EXPECT_DOUBLE_EQ(c.alpha, 0.5);
}

TEST(PaletteTest, AccentIsFixedAndEqualsItsHex) {
    EXPECT_EQ(Color(0xFF5A36, 1), Palette::accent());
    EXPECT_FALSE(Palette::accent().isAdaptive());
    EXPECT_EQ(Palette::accent().resolve(Appearance::darkAqua), Palette::accent().resolve(Appearance::aqua));
    // Alpha takes part in the comparison, so the same hex at half opacity is a different colour.
    EXPECT_NE(Color(0xFF5A36, 0.5), Palette::accent());
}

TEST(PaletteTest, CoverPalettes) {
    const std::uint32_t expected[5][4] = {
        {0x1E2533, 0x0F131B, 0x7A3E48, 0x2F5560}, {0x2A1A26, 0x120C12, 0x6A2E4C, 0x3E2F5C},
        {0x162329, 0x0B1215, 0x2F6066, 0x4A3466}, {0x1F1B30, 0x0E0C18, 0x4A3466, 0x24404A},
        {0x1C1E2A, 0x0D0E14, 0x5C3A58, 0x2F4E5A},
    };
    // Stops the test before the loops index into a list of another length.
    ASSERT_EQ(Palette::covers().size(), 5u);
    for (int p = 0; p < 5; ++p)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(Palette::covers()[p][i], Color(expected[p][i])) << p << "/" << i;
}

TEST(PaletteTest, OpacityMultipliesBothValues) {
    const Color card = Palette::ink().opacity(0.08);
    // Dark ink has alpha 1, so 1 * 0.08 gives 0.08. This case alone could not tell multiplying
    // from replacing.
    EXPECT_DOUBLE_EQ(card.resolve(Appearance::darkAqua).alpha, 0.08);
    // Light line already has alpha 0.16, and 0.16 * 0.5 = 0.08. Replacing the alpha would give 0.5
    // here.
    EXPECT_DOUBLE_EQ(Palette::line().opacity(0.5).resolve(Appearance::aqua).alpha, 0.08);
}

TEST(PaletteTest, QtColoursKeepEveryChannel) {
    // A QColor built from three channels is opaque, so the comparison also requires full alpha.
    EXPECT_EQ(toQColor(Palette::ink(), Appearance::darkAqua), QColor(0xEC, 0xEA, 0xE4));
    EXPECT_EQ(toQColor(Palette::ink(), Appearance::aqua), QColor(0x11, 0x11, 0x11));
    // 0.2 * 255 is 51, the 8-bit alpha Qt reports.
    EXPECT_EQ(toQColor(Palette::line(), Appearance::darkAqua).alpha(), qRound(0.2 * 255));
}

TEST(RadiusTest, Values) {
    // card and cover are equal but checked separately, so a change to just one of them shows.
    EXPECT_EQ(Radius::card, 24);
    EXPECT_EQ(Radius::control, 10);
    EXPECT_EQ(Radius::small, 6);
    EXPECT_EQ(Radius::sheet, 28);
    EXPECT_EQ(Radius::cover, 24);
    EXPECT_EQ(Radius::tile, 12);
}

TEST(TextStyleTest, Presets) {
    struct Case {
        const char* name;
        const TextStyle& style;
        TextStyle expected;
    };
    // The fourth value of a style is its tracking as a share of the size, not in pixels. The two
    // styles of size 12 differ in role as well as weight, caption against footnote, so caption12
    // with a medium weight is not caption12Medium. The two of size 13 differ in weight alone.
    const Case cases[] = {
        {"body15", TextStyle::body15(), {"Geist", 15, FontWeight::regular, 0, TextRole::body}},
        {"body15Medium", TextStyle::body15Medium(), {"Geist", 15, FontWeight::medium, 0, TextRole::body}},
        {"body16", TextStyle::body16(), {"Geist", 16, FontWeight::regular, 0, TextRole::body}},
        {"body14", TextStyle::body14(), {"Geist", 14, FontWeight::regular, 0, TextRole::callout}},
        {"body14Medium", TextStyle::body14Medium(), {"Geist", 14, FontWeight::medium, 0, TextRole::callout}},
        {"body13", TextStyle::body13(), {"Geist", 13, FontWeight::regular, 0, TextRole::footnote}},
        {"body13Medium", TextStyle::body13Medium(), {"Geist", 13, FontWeight::medium, 0, TextRole::footnote}},
        {"caption12", TextStyle::caption12(), {"Geist", 12, FontWeight::regular, 0, TextRole::caption}},
        {"caption12Medium", TextStyle::caption12Medium(), {"Geist", 12, FontWeight::medium, 0, TextRole::footnote}},
        {"headline16", TextStyle::headline16(), {"Geist", 16, FontWeight::medium, 0, TextRole::headline}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.style, c.expected);
        EXPECT_EQ(c.style.tracking(), 0);
    }
}

TEST(TextStyleTest, Builders) {
    EXPECT_EQ(TextStyle::code(30), (TextStyle{"Geist Mono", 30, FontWeight::regular, 0.06, TextRole::largeTitle}));
    EXPECT_EQ(TextStyle::display(40), (TextStyle{"Outfit", 40, FontWeight::light, -0.035, TextRole::largeTitle}));
    EXPECT_EQ(TextStyle::title(22), (TextStyle{"Outfit", 22, FontWeight::light, -0.02, TextRole::title}));
    // The share times the size: 30 * 0.06 = 1.8 here, and 22 * -0.02 = -0.44 below. The tolerance
    // only absorbs floating point error.
    EXPECT_NEAR(TextStyle::code(30).tracking(), 1.8, 1e-12);
    EXPECT_NEAR(TextStyle::title(22).tracking(), -0.44, 1e-12);

    // The role of a mono style depends on its size. 20 still belongs to the smaller role, and
    // anything just above it, here 20.5, is already a title.
    EXPECT_EQ(TextStyle::mono(20).relativeTo, TextRole::footnote);
    EXPECT_EQ(TextStyle::mono(20.5).relativeTo, TextRole::title);
    EXPECT_EQ(TextStyle::mono(11).family, "Geist Mono");
}

TEST(TextStyleTest, ScaledChangesOnlyTheSize) {
    const TextStyle big = TextStyle::caption12().scaled(2);
    EXPECT_EQ(big.size, 24);
    EXPECT_EQ(big.weight, FontWeight::regular);
    // The role stays caption although the size is now 24; it is not chosen again from the new
    // size.
    EXPECT_EQ(big.relativeTo, TextRole::caption);
    EXPECT_EQ(big.family, "Geist");
    // The share is kept and the size doubles, so the tracking grows along with it: 15 * 2 * 0.06 =
    // 1.8, the same as code(30).
    EXPECT_NEAR(TextStyle::code(15).scaled(2).tracking(), 1.8, 1e-12);

    const TextStyle medium = TextStyle::body13().withWeight(FontWeight::medium);
    EXPECT_EQ(medium, TextStyle::body13Medium());
}

TEST(TextStyleTest, QtFontCarriesSizeWeightAndTracking) {
    const QFont code = toQFont(TextStyle::code(30));
    EXPECT_EQ(code.family(), "Geist Mono");
    // Qt answers -1 here for a font whose size was set in points, so the size has to be given in
    // pixels.
    EXPECT_EQ(code.pixelSize(), 30);
    EXPECT_EQ(code.weight(), QFont::Normal);
    // Under Qt's default percentage spacing, 1.8 would be read as a percentage of the glyph width
    // instead of as pixels.
    EXPECT_EQ(code.letterSpacingType(), QFont::AbsoluteSpacing);
    // Qt keeps the spacing in 1/64 pixel steps.
    EXPECT_NEAR(code.letterSpacing(), 1.8, 1.0 / 64);

    const QFont title = toQFont(TextStyle::title(22));
    EXPECT_EQ(title.weight(), QFont::Light);
    // -0.44 * 64 is -28.16. Kept as -28 / 64 it reads back as -0.4375, which is within one step.
    EXPECT_NEAR(title.letterSpacing(), -0.44, 1.0 / 64);
    EXPECT_EQ(toQFont(TextStyle::body13Medium()).weight(), QFont::Medium);
}

}  // namespace
}  // namespace brevanto::testing
