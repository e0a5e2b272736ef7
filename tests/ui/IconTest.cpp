/*
 * Checks the icon data and the code that draws it, from the path text up to painted pixels. The
 * table tests walk allIcons(), find each icon's expected layer count by its raw name, and send the
 * layer texts back through the parser, so a slip in a text shows as a token count that does not
 * match. The later tests scale paths into rectangles, count cache entries and render a view. The
 * parse cache outlives a single test, so its test compares the size before and after instead of
 * expecting a fixed number.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <clocale>
#include <latch>
#include <set>
#include <thread>

#include "KitTestSupport.h"
#include "icons/Icon.h"
#include "icons/IconPath.h"
#include "style/Environment.h"

namespace brevanto::testing {
namespace {

using K = PathElement::Kind;

// The two points a move does not use are value-initialised, and line() does the same, so expected
// elements can be compared as wholes with parsed ones.
PathElement move(double x, double y) { return {K::move, {{x, y}, {}, {}}}; }
PathElement line(double x, double y) { return {K::line, {{x, y}, {}, {}}}; }
PathElement curve(PathPoint a, PathPoint b, PathPoint c) { return {K::curve, {a, b, c}}; }
PathElement close() { return {K::close, {}}; }

// The parser never reports an error: it returns the elements read before the first token that is
// not a known command. Only the space separates tokens, commands are upper case, and a number must
// fill its whole token or it reads as 0.
TEST(IconPathTest, ParserEdgeCases) {
    struct Case {
        const char* text;
        PathData expected;
    };
    // Numbers are taken two at a time, one point per pair. In "M 1" a full pair is not left, so
    // the point is (0, 0). In "M 1 Z" the pair is "1" and "Z", which gives (1, 0) and uses up the
    // Z, so no close follows. In "M 1 2\nL 3 4" the token "2\nL" reads as 0, and parsing ends at
    // "3", which stands where a command should be.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"1 2 3", {}},
        {"m 1 2 l 3 4", {}},
        {"M 1", {move(0, 0)}},
        {"M 1 Z", {move(1, 0)}},
        {"C 1 2 3 4", {curve({1, 2}, {3, 4}, {0, 0})}},
        {"M 1 2 L 3 4 Q 5 6 L 7 8", {move(1, 2), line(3, 4)}},
        {"M  1   2  L 3 4 ", {move(1, 2), line(3, 4)}},
        {"M\t1 2", {}},
        {"M 1 2\nL 3 4", {move(1, 0)}},
        // No implicit repetition: the third number is where a command should be.
        {"M 1 2 3 4", {move(1, 2)}},
        {"M +1.5 -2e1 Z", {move(1.5, -20), close()}},
        {"M 1,5 2 Z Z", {move(0, 2), close(), close()}},
        {"M 1.5x .5", {move(0, 0.5)}},
        {"M inf nan L +-1 ++2", {move(0, 0), line(0, 0)}},
        {"M 1 2 C 1 2 3 4 5 6 Z", {move(1, 2), curve({1, 2}, {3, 4}, {5, 6}), close()}},
    };
    for (const auto& c : cases) {
        // Adds the case's text to a failure message, as the two path lists alone would not say
        // which row failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IconPath::parse(c.text), c.expected);
    }
}

// A locale-aware conversion would expect a comma here and stop at the point in "8.5". The locale
// belongs to the whole process, so the test has to put it back for the tests that run after it.
TEST(IconPathTest, NumbersIgnoreTheLocale) {
    // Copied into a string at once, because the pointer setlocale returns may be overwritten by
    // the next call.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    // Either locale will do, since both write decimals with a comma. A setlocale call that fails
    // changes nothing, so the skip has nothing to restore.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr && std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr)
        GTEST_SKIP() << "no comma-decimal locale installed";
    // An EXPECT and not an ASSERT: an ASSERT would return on failure and leave the comma locale
    // set.
    EXPECT_EQ(IconPath::parse("M 8.5 1.25"), (PathData{move(8.5, 1.25)}));
    std::setlocale(LC_NUMERIC, before.c_str());
}

TEST(IconTest, RawValuesAreTheCaseNames) {
    EXPECT_EQ(allIcons().size(), 46u);
    EXPECT_EQ(allIcons().front(), Icon::activity);
    EXPECT_EQ(allIcons().back(), Icon::volumeOff);
    // Every icon must survive the trip to its raw name and back, which also fails if two icons
    // share a name.
    for (Icon icon : allIcons()) EXPECT_EQ(iconFromRawValue(rawValue(icon)), icon) << rawValue(icon);
    EXPECT_EQ(iconFromRawValue("tick"), Icon::tick);
    // The lookup is exact: a different case, a trailing space or an empty name gives no icon.
    EXPECT_EQ(iconFromRawValue("Tick"), std::nullopt);
    EXPECT_EQ(iconFromRawValue("tick "), std::nullopt);
    EXPECT_EQ(iconFromRawValue(""), std::nullopt);
}

// Splits at spaces without producing empty tokens. The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> tokensOf(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find(' ', i);
        if (end == std::string_view::npos) end = text.size();
        // With two spaces in a row the search finds the second one at i itself, so end equals i
        // and nothing is added.
        if (end > i) out.push_back(text.substr(i, end - i));
        // Steps over the space. After the last token this is one past the size, which ends the
        // loop.
        i = end + 1;
    }
    return out;
}

TEST(IconTableTest, CountsAndExceptions) {
    // Layers per icon, by raw name. It is read with at(), which throws for a missing name, so an
    // icon without an entry here cannot pass as zero layers.
    const std::map<std::string_view, std::size_t> counts{
        {"activity", 3}, {"arrowRight", 1}, {"category", 4}, {"chevronRight", 1}, {"close", 3}, {"disk", 5},
        {"edit", 3},     {"flash", 2},      {"folder", 1},   {"hand", 3},         {"hangUp", 3}, {"headphone", 6},
        {"heart", 2},    {"heartFilled", 1}, {"hide", 5},    {"image", 3},        {"info", 3},   {"iphone", 3},
        {"keyboard", 8}, {"link", 3},       {"lock", 3},     {"mac", 3},          {"mic", 4},    {"micOff", 6},
        {"monitor", 3},  {"moon", 4},       {"more", 4},     {"music", 3},        {"next", 2},   {"pause", 2},
        {"play", 1},     {"plus", 2},       {"power", 2},    {"prev", 2},         {"pro", 2},    {"repeatAll", 2},
        {"repeatOne", 4}, {"settings", 2},  {"shield", 2},   {"shuffle", 4},      {"tick", 1},   {"ticketstar", 2},
        {"time", 2},     {"video", 2},      {"volume", 3},   {"volumeOff", 3},
    };
    ASSERT_EQ(IconStroke::table().size(), 46u);
    std::size_t total = 0;
    std::set<std::string_view> distinct;
    for (Icon icon : allIcons()) {
        const auto& layers = IconStroke::layers(icon);
        EXPECT_EQ(layers.size(), counts.at(rawValue(icon))) << rawValue(icon);
        total += layers.size();
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const IconStroke& layer = layers[i];
            distinct.insert(layer.path);
            // These two icons are drawn by filling alone and all others by stroking alone; no
            // layer does both.
            const bool filled = icon == Icon::heartFilled || icon == Icon::tick;
            EXPECT_EQ(layer.fill, filled) << rawValue(icon) << " " << i;
            EXPECT_EQ(layer.stroke, !filled) << rawValue(icon) << " " << i;
            // Only the dots of these two icons use the wider stroke: the third layer of info, and
            // each layer of more after its circle.
            const bool wide = (icon == Icon::info && i == 2) || (icon == Icon::more && i >= 1);
            EXPECT_EQ(layer.width, wide ? 2.0 : 1.5) << rawValue(icon) << " " << i;
        }
    }
    EXPECT_EQ(total, 133u);
    // The two layers of pro and ticketstar carry the same texts, so of 133 layers at most 133 - 2
    // = 131 texts differ.
    EXPECT_LE(distinct.size(), 131u);
    const auto& pro = IconStroke::layers(Icon::pro);
    const auto& ticket = IconStroke::layers(Icon::ticketstar);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the size of
    // the first.
    ASSERT_EQ(pro.size(), ticket.size());
    for (std::size_t i = 0; i < pro.size(); ++i) EXPECT_EQ(pro[i].path, ticket[i].path);
    // An " M " inside the text starts another subpath, so a single layer may hold several separate
    // shapes.
    EXPECT_TRUE(IconStroke::layers(Icon::heartFilled)[0].path.find(" M ") != std::string_view::npos);
    EXPECT_TRUE(IconStroke::layers(Icon::arrowRight)[0].path.find(" M ") != std::string_view::npos);
}

TEST(IconTableTest, EveryTextParsesToItsLastTokenInsideTheGrid) {
    for (Icon icon : allIcons()) {
        for (const IconStroke& layer : IconStroke::layers(icon)) {
            SCOPED_TRACE(std::string(rawValue(icon)) + ": " + std::string(layer.path));
            // Needs its own check, since both the parser and tokensOf() pass over repeated spaces
            // without a trace.
            EXPECT_EQ(layer.path.find("  "), std::string_view::npos);
            const PathData path = IconPath::parse(layer.path);
            std::size_t consumed = 0;
            for (const PathElement& e : path) {
                // Counts the tokens each element was read from: a curve is a letter and six
                // numbers, a close is a letter, a move or line is a letter and two numbers. "M 8.5
                // 5 L 15.5 12 L 8.5 19" gives 3 + 3 + 3 = 9. Had the parser stopped early, the sum
                // would fall short of the token count.
                consumed += e.kind == K::curve ? 7 : e.kind == K::close ? 1 : 3;
                const int points = e.kind == K::curve ? 3 : e.kind == K::close ? 0 : 1;
                // Only the points the element uses are checked. For a curve that includes its
                // control points, which is stricter than asking the drawn line to stay in the
                // grid.
                for (int p = 0; p < points; ++p) {
                    EXPECT_GE(e.points[p].x, 0);
                    EXPECT_LE(e.points[p].x, 24);
                    EXPECT_GE(e.points[p].y, 0);
                    EXPECT_LE(e.points[p].y, 24);
                }
            }
            EXPECT_EQ(consumed, tokensOf(layer.path).size());
            // Guards the next line, as front() on an empty path is undefined.
            ASSERT_FALSE(path.empty());
            EXPECT_EQ(path.front().kind, K::move);
        }
    }
}

// A dot is a subpath of one move and one line shorter than 0.05.
int dotsIn(Icon icon) {
    int dots = 0;
    for (const IconStroke& layer : IconStroke::layers(icon)) {
        const PathData path = IconPath::parse(layer.path);
        // Written as i + 1 < size, because size() - 1 would wrap round to a huge number for an
        // empty path.
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            // The line must end its subpath: the path stops there or another move follows.
            // Otherwise it is just the first short piece of a longer shape.
            const bool lone = i + 2 >= path.size() || path[i + 2].kind == K::move;
            if (path[i].kind == K::move && path[i + 1].kind == K::line && lone) {
                const double dx = path[i + 1].points[0].x - path[i].points[0].x;
                const double dy = path[i + 1].points[0].y - path[i].points[0].y;
                // The dot of info runs from (11.99, 8.204) to (12, 8.204), a length of 0.01, and
                // so counts.
                if (std::hypot(dx, dy) < 0.05) ++dots;
            }
        }
    }
    return dots;
}

TEST(IconTableTest, DotsAreNearZeroStrokes) {
    // Exact for info and more, whose texts are quoted in full in the next test; the other icons
    // only need at least one dot.
    EXPECT_EQ(dotsIn(Icon::info), 1);
    EXPECT_EQ(dotsIn(Icon::more), 3);
    EXPECT_GE(dotsIn(Icon::keyboard), 1);
    EXPECT_GE(dotsIn(Icon::iphone), 1);
    EXPECT_GE(dotsIn(Icon::mic), 1);
    EXPECT_GE(dotsIn(Icon::moon), 1);
}

TEST(IconTableTest, QuotedTextsAreKeptExactly) {
    EXPECT_EQ(IconStroke::layers(Icon::chevronRight)[0].path, "M 8.5 5 L 15.5 12 L 8.5 19");
    EXPECT_EQ(IconStroke::layers(Icon::plus)[0].path, "M 6 12 L 18 12");
    EXPECT_EQ(IconStroke::layers(Icon::plus)[1].path, "M 12 6 L 12 18");
    EXPECT_EQ(IconStroke::layers(Icon::arrowRight)[0].path, "M 5 12 L 19 12 M 19 12 L 13 6 M 19 12 L 13 18");
    // The literal is split over several lines and joined by the compiler. The space before each
    // closing quote belongs to the text; without it two numbers would run together.
    EXPECT_EQ(IconStroke::layers(Icon::info)[0].path,
              "M 16.334 2.75 L 7.665 2.75 C 4.644 2.75 2.75 4.889 2.75 7.916 L 2.75 16.084 C 2.75 19.111 4.635 21.25 7.665 "
              "21.25 L 16.333 21.25 C 19.364 21.25 21.25 19.111 21.25 16.084 L 21.25 7.916 C 21.25 4.889 19.364 2.75 "
              "16.334 2.75 Z");
    EXPECT_EQ(IconStroke::layers(Icon::info)[1].path, "M 11.995 16 L 11.995 12");
    EXPECT_EQ(IconStroke::layers(Icon::info)[2].path, "M 11.99 8.204 L 12 8.204");
    EXPECT_EQ(IconStroke::layers(Icon::more)[0].path,
              "M 12 2.75 C 17.108 2.75 21.25 6.891 21.25 12 C 21.25 17.108 17.108 21.25 12 21.25 C 6.891 21.25 2.75 "
              "17.108 2.75 12 C 2.75 6.892 6.892 2.75 12 2.75 Z");
    EXPECT_EQ(IconStroke::layers(Icon::more)[1].path, "M 15.939 12.013 L 15.948 12.013");
    EXPECT_EQ(IconStroke::layers(Icon::more)[2].path, "M 11.93 12.013 L 11.939 12.013");
    EXPECT_EQ(IconStroke::layers(Icon::more)[3].path, "M 7.921 12.013 L 7.93 12.013");
    EXPECT_EQ(IconStroke::layers(Icon::time)[0].path,
              "M 21.25 12.001 C 21.25 17.11 17.109 21.25 12 21.25 C 6.891 21.25 2.75 17.11 2.75 12.001 C 2.75 6.891 "
              "6.891 2.75 12 2.75 C 17.109 2.75 21.25 6.891 21.25 12.001 Z");
    EXPECT_EQ(IconStroke::layers(Icon::time)[1].path, "M 15.431 14.943 L 11.661 12.694 L 11.661 7.847");
    EXPECT_EQ(IconStroke::layers(Icon::power)[0].path,
              "M 16.901 6.156 C 18.661 7.588 19.789 9.76 19.789 12.21 C 19.789 16.513 16.303 19.999 12 19.999 C 7.698 "
              "19.999 4.212 16.513 4.212 12.21 C 4.212 9.76 5.341 7.588 7.1 6.156");
    EXPECT_EQ(IconStroke::layers(Icon::power)[1].path, "M 12 4 L 12 10.787");
    EXPECT_EQ(IconStroke::layers(Icon::tick)[0].path,
              "M 9.375 17.813 C 9.119 17.813 8.863 17.715 8.668 17.52 L 4.293 13.145 C 3.902 12.754 3.902 12.122 4.293 "
              "11.731 C 4.684 11.34 5.316 11.34 5.707 11.731 L 9.375 15.399 L 18.293 6.481 C 18.684 6.09 19.316 6.09 "
              "19.707 6.481 C 20.098 6.872 20.098 7.504 19.707 7.895 L 10.082 17.52 C 9.887 17.715 9.631 17.813 9.375 "
              "17.813 Z");
}

TEST(IconPathsTest, MergedPathsAndWidths) {
    const IconPaths info = iconPaths(Icon::info, 24);
    // The merged stroke has one width for all layers, and the widest wins: 1.5, 1.5 and 2 give 2
    // at size 24.
    EXPECT_DOUBLE_EQ(info.lineWidth, 2);
    EXPECT_TRUE(info.fill.isEmpty());
    const IconPaths tick = iconPaths(Icon::tick, 24);
    EXPECT_TRUE(tick.stroke.isEmpty());
    EXPECT_FALSE(tick.fill.isEmpty());
    EXPECT_DOUBLE_EQ(tick.lineWidth, 1.5);
    // Widths scale with the size over the 24 grid: 1.5 * 20 / 24 = 1.25.
    EXPECT_DOUBLE_EQ(iconPaths(Icon::plus, 20).lineWidth, 1.25);
    // The bar starts at 6 in the grid and the scale is 2, so the left edge is 12. The stroke path
    // is the centre line; its width is not part of the box.
    EXPECT_NEAR(iconPaths(Icon::plus, 48).stroke.boundingRect().left(), 12, 1e-9);
}

TEST(IconPathTest, AWideRectangleAnchorsAtTheLeft) {
    // The shorter side is 24, so the scale is 1 and the left edge is 10 + 8.5 = 18.5. Centring in
    // the 48-wide box would put it at 30.5.
    const QRectF box = IconPath("M 8.5 5 L 15.5 12 L 8.5 19").path(QRectF(10, 20, 48, 24)).boundingRect();
    EXPECT_NEAR(box.left(), 18.5, 1e-9);
    EXPECT_NEAR(box.right(), 25.5, 1e-9);
    EXPECT_NEAR(box.top(), 25, 1e-9);
    EXPECT_NEAR(box.bottom(), 39, 1e-9);
    // Scaled by the shorter side.
    const QRectF half = IconPath("M 0 0 L 24 24").path(QRectF(0, 0, 12, 30)).boundingRect();
    // The scale is 12 / 24 = 0.5 in both directions, although the box is 30 high.
    EXPECT_NEAR(half.width(), 12, 1e-9);
    EXPECT_NEAR(half.height(), 12, 1e-9);
}

TEST(IconPathTest, TwoThreadsOnFirstUseMakeOneEntry) {
    // This text must not be used anywhere else in the test program, or it could already be cached
    // and the size would not grow by one.
    const std::string text = "M 1 1 L 2 3 L 5 8 L 13 21";
    const std::size_t before = IconPath::cacheSize();
    // Holds each thread until both have arrived, so that they reach the first lookup as close
    // together as possible.
    std::latch start(2);
    QRectF boxes[2];
    auto use = [&](int i) {
        start.arrive_and_wait();
        // Each thread writes only its own slot, and the slots are read after both joins, so the
        // test itself has no data race.
        boxes[i] = IconPath(text).path(QRectF(0, 0, 24, 24)).boundingRect();
    };
    std::thread a(use, 0), b(use, 1);
    a.join();
    b.join();
    EXPECT_EQ(IconPath::cacheSize(), before + 1);
    EXPECT_EQ(boxes[0], boxes[1]);
    // Another rectangle for the same text adds nothing: the entry belongs to the text and not to
    // the drawn size.
    IconPath(text).path(QRectF(0, 0, 48, 48));
    EXPECT_EQ(IconPath::cacheSize(), before + 1);
}

TEST(IconViewTest, PlusCoversTheCentreAndNotTheCorner) {
    for (qreal dpr : {1.0, 2.0}) {
        IconView view(Icon::plus, 24);
        setAppearance(&view, Appearance::darkAqua);
        const QImage image = renderWidget(view, dpr);
        // Both 1.5-wide strokes cross over the centre pixel.
        const QColor centre = image.pixelColor(QPoint(12, 12) * dpr);
        // pixelColor() counts device pixels, hence the logical point times dpr here and below.
        EXPECT_GT(centre.alpha(), 200) << dpr;
        EXPECT_TRUE(closeTo(QColor(centre.red(), centre.green(), centre.blue()), QColor(0xEC, 0xEA, 0xE4))) << dpr;
        // The bars begin at 6, so (3, 3) must stay fully transparent: the view paints no
        // background.
        EXPECT_EQ(image.pixelColor(QPoint(3, 3) * dpr).alpha(), 0) << dpr;
    }
    // The control that shows an icon carries the label; the icon itself is not read.
    IconView view(Icon::plus, 24);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(accessible, nullptr);
    EXPECT_TRUE(accessible->state().invisible);
}

}  // namespace
}  // namespace brevanto::testing
