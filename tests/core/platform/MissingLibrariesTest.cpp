// Run with LD_LIBRARY_PATH naming a folder of broken stand-ins for libcurl, libpulse, libX11,
// libxkbcommon and libicui18n: each feature answers as if its service were unreachable, with
// one log line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/AudioControl.h"
#include "audio/CatalogLookup.h"
#include "core/log/Log.h"
#include "mac/AppsAndLinks.h"
#include "platform/linux/CurlHttpClient.h"
#include "platform/linux/PulseAudioHal.h"
#include "platform/linux/X11Probe.h"
#include "platform/linux/XkbKeyboardLayout.h"

namespace brevanto::testing {
namespace {

// Exercises features whose libraries cannot be loaded and checks that each gives its ordinary "not
// there" answer. The fixture takes over the log sink for the length of a test, and linesWith picks
// out the lines of one library. Each test calls its feature first and then counts, since the line
// is written on use. The result depends on how the process was started, so the tests mean nothing
// without that library path.
class MissingLibraries : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = setLogSink([this](std::string_view line) { lines_.emplace_back(line); });
    }
    // The sink holds the fixture's address, so the old one has to return before the fixture is
    // destroyed.
    void TearDown() override { setLogSink(previous_); }

    // Filters by text so that a count covers one library; lines from other parts cannot upset it.
    std::vector<std::string> linesWith(const std::string& part) const {
        std::vector<std::string> found;
        for (const auto& line : lines_) {
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }

private:
    LogSink previous_;
    std::vector<std::string> lines_;
};

TEST_F(MissingLibraries, ADownloadFailsWithoutReachingAnything) {
    CurlHttpClient client;
    const HttpReply first = client.get("http://127.0.0.1:9/cover.jpg");
    // The second request must fail too but add no line, which the count of one below confirms.
    const HttpReply second = client.get("http://127.0.0.1:9/cover.jpg");
    EXPECT_EQ(first.error, "downloads are not available");
    // Status 0 means that no HTTP answer came; the reason is in the error text instead.
    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(first.body.empty());
    EXPECT_FALSE(second.error.empty());
    EXPECT_EQ(linesWith("[helper] downloads (libcurl) not available: ").size(), 1u);
}

TEST_F(MissingLibraries, SoundIsNotAvailable) {
    EXPECT_EQ(PulseAudioHal::connect(std::chrono::milliseconds(200)), nullptr);
    EXPECT_EQ(linesWith("[helper] sound (libpulse) not available: ").size(), 1u);
}

TEST_F(MissingLibraries, NoDisplayOpens) {
    // The display number is beside the point here: the failure must come from the library, as the
    // logged line shows.
    const X11Probe probe = X11Probe::now(":999");
    EXPECT_FALSE(probe.display);
    EXPECT_FALSE(probe.controls());
    EXPECT_EQ(linesWith("[helper] the X display (libX11) not available: ").size(), 1u);
}

TEST_F(MissingLibraries, KeysAreNotTranslated) {
    XkbKeyboardLayout layout(XkbKeyboardLayout::Names{});
    EXPECT_FALSE(layout.usable());
    // An unusable layout may still be asked; it answers with no character instead of failing.
    EXPECT_EQ(layout.translate(0, false), std::nullopt);
    EXPECT_EQ(linesWith("[helper] keyboard layouts (libxkbcommon) not available: ").size(), 1u);
}

// Sorting falls back to byte order and titles are only folded; the one library serves both, so
// the three share one line.
TEST_F(MissingLibraries, SortsAndTitlesGoWithoutCollation) {
    // In byte order "App 10" comes before "App 2" because '1' is less than '2', and "Zebra" before
    // "apple" because capitals precede small letters. Collation aware of numbers and case would
    // differ on both.
    std::vector<MacApp> apps{{"apple", "a"}, {"Zebra", "b"}, {"App 10", "c"}, {"App 2", "d"}};
    mac::AppsAndLinks::sortByName(apps);
    std::vector<std::string> names;
    for (const auto& app : apps) names.push_back(app.name);
    EXPECT_EQ(names, (std::vector<std::string>{"App 10", "App 2", "Zebra", "apple"}));

    std::vector<Headphones> headphones{{"beats", "2"}, {"AirPods", "1"}, {"Beats", "3"}};
    audio::AudioControl::sortByName(headphones);
    names.clear();
    for (const auto& h : headphones) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"AirPods", "Beats", "beats"}));

    // The two escaped bytes are é in UTF-8. Folding still trims the blanks, lowers the case and
    // drops the accent without the library; the bracketed part stays.
    EXPECT_EQ(audio::normalizedTitle("  Caf\xC3\xA9 (Live)  "), "cafe (live)");
    EXPECT_EQ(linesWith("[helper] sorting and title matching (libicui18n) not available: ").size(), 1u);
}

}  // namespace
}  // namespace brevanto::testing
