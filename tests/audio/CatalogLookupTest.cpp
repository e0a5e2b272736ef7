// The catalogue cover lookup: text keys, the choice among search results, the search address,
// and the order of the artwork requests, against the simulated desktop's network.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestImages.h"
#include "audio/CatalogLookup.h"
#include "audio/CoverDownloads.h"
#include "platform/sim/SimulatedDesktop.h"
#include "platform/sim/SimulatedPlatform.h"
#include "platform/sim/SimulatedWeb.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {
namespace {

using namespace brevanto::audio;

TEST(CatalogText, NormalizedTitles) {
    struct Case {
        const char* text;
        const char* key;
    };
    // Brackets and whatever follows a spaced hyphen are dropped, so "Part 1 - Part 2 - Part 3"
    // keeps "part 1". A hyphen without spaces merely separates words ("A-Ha" gives "a ha"), and so
    // does a double one. Apostrophes vanish without leaving a gap, accents fold to plain letters,
    // and other scripts stay. A title that is all brackets ends as an empty key.
    const Case cases[] = {
        {"Song Title (Remastered 2011) - Live", "song title"},
        {"song title", "song title"},
        {"Hello (Live)", "hello"},
        {"Hello [Deluxe Edition]", "hello"},
        {"Hello Again", "hello again"},
        {"Beyoncé", "beyonce"},
        {"ÅNGSTRÖM Ça Ira", "angstrom ca ira"},
        {"Straße", "strasse"},
        {"Don't Stop", "dont stop"},
        {"Don’t Stop", "dont stop"},
        {"Rock `n´ Roll", "rock n roll"},
        {"  AC/DC -- Back   in Black!! ", "ac dc back in black"},
        {"Part 1 - Part 2 - Part 3", "part 1"},
        {"A-Ha", "a ha"},
        {"(Intro)", ""},
        {"", ""},
        {"東京 Drift", "東京 drift"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizedTitle(c.text), c.key) << c.text;
    }
}

TEST(CatalogText, ArtistParts) {
    struct Case {
        const char* text;
        std::vector<std::string> keys;
    };
    // "feat." and "ft." split in either case, but "x" splits only in lower case and "&" only
    // between spaces, so "Band&Friends" stays one artist. Each part is normalised like a title,
    // and parts that become empty are dropped, which leaves ",, (Live) ," with none.
    const Case cases[] = {
        {"A feat. B", {"a", "b"}},
        {"A FEAT. B ft. C", {"a", "b", "c"}},
        {"A Ft. B", {"a", "b"}},
        {"B & C", {"b", "c"}},
        {"Tyler x Kali", {"tyler", "kali"}},
        {"Tyler X Kali", {"tyler x kali"}},
        {"Simon, Garfunkel", {"simon", "garfunkel"}},
        {"Band&Friends", {"band friends"}},
        {",, (Live) ,", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(artistParts(c.text), c.keys) << c.text;
    }
}

// Nothing is escaped here, so a caller whose text holds quotes must pass it already escaped for
// JSON. An empty artist or album leaves its key out altogether, which is how the cases below
// express a missing field.
std::string result(const std::string& track, const std::string& artist, const std::string& album,
                   const std::string& artwork) {
    std::string json = "{\"trackName\":\"" + track + "\",\"artworkUrl100\":\"" + artwork + "\"";
    if (!artist.empty()) json += ",\"artistName\":\"" + artist + "\"";
    if (!album.empty()) json += ",\"collectionName\":\"" + album + "\"";
    return json + "}";
}

// The elements go in as raw JSON, so a case can slip in something that is not an object, such as
// "3".
std::string reply(const std::vector<std::string>& results) {
    std::string json = "{\"resultCount\":" + std::to_string(results.size()) + ",\"results\":[";
    for (std::size_t i = 0; i < results.size(); ++i) json += (i ? "," : "") + results[i];
    return json + "]}";
}

TEST(CatalogChoice, BestArtwork) {
    struct Case {
        const char* what;
        std::string body;
        std::string title, artist, album;
        std::optional<std::string> artwork;
    };
    // The order of results is part of each case. Where a better score must win, the weaker result
    // stands first, so taking the first match would fail: "Other" comes before "Greatest Album
    // Hits", yet "contains" is expected. In the tie cases the first must stay, as with "Album
    // (Deluxe)", whose key is already "album" and so equals the later exact "Album".
    const Case cases[] = {
        {"the title must match after normalising",
         reply({result("Hello Again", "Adele", "", "again"), result("Hello", "Adele", "", "plain")}),
         "Hello (Live)", "Adele", "", "plain"},
        {"a featured artist passes through its own key",
         reply({result("Song", "Other", "", "other"), result("Song", "B & C", "", "bc")}), "Song", "A feat. B", "",
         "bc"},
        {"containment either way passes",
         reply({result("Song", "The Beatles Revival", "", "longer")}), "Song", "Beatles", "", "longer"},
        {"no artist in the result fails a wanted artist", reply({result("Song", "", "", "nobody")}), "Song", "Adele",
         "", std::nullopt},
        {"an empty artist lets every title match pass",
         reply({result("Song", "Anyone", "", "first"), result("Song", "Else", "", "second")}), "Song", "", "",
         "first"},
        {"an empty album: the first passing result wins",
         reply({result("Song", "A", "One", "first"), result("Song", "A", "Two", "second")}), "Song", "A", "", "first"},
        {"the album is normalised too, and equal scores keep the first",
         reply({result("Song", "A", "Album (Deluxe)", "deluxe"), result("Song", "A", "Greatest Album Hits", "contains"),
                result("Song", "A", "Album", "exact")}),
         "Song", "A", "Album", "deluxe"},
        {"containment scores over none",
         reply({result("Song", "A", "Other", "other"), result("Song", "A", "Greatest Album Hits", "contains")}), "Song",
         "A", "Album", "contains"},
        {"a missing album scores 1, not 2",
         reply({result("Song", "A", "Other", "other"), result("Song", "A", "", "missing")}), "Song", "A", "Album",
         "other"},
        {"ties keep the earlier result",
         reply({result("Song", "A", "Other", "first"), result("Song", "A", "Else", "second")}), "Song", "A", "Album",
         "first"},
        {"results without texts are skipped",
         reply({"{\"trackName\":7,\"artworkUrl100\":\"x\"}", "{\"trackName\":\"Song\"}", result("Song", "A", "", "ok")}),
         "Song", "A", "", "ok"},
        {"a non-object element spoils the reply", reply({result("Song", "A", "", "ok"), "3"}), "Song", "A", "",
         std::nullopt},
        {"results that are no array", "{\"results\":{}}", "Song", "", "", std::nullopt},
        {"a top level that is no object", "[" + result("Song", "A", "", "ok") + "]", "Song", "", "", std::nullopt},
        {"not JSON", "<html>busy</html>", "Song", "", "", std::nullopt},
        {"no results", reply({}), "Song", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bestArtwork(c.body, c.title, c.artist, c.album), c.artwork) << c.what;
    }
}

TEST(CatalogRequestText, NoTextCanAddOrChangeAQueryItem) {
    // A space becomes %20 and a literal plus %2B, so the two cannot be confused, and é is encoded
    // as its two UTF-8 bytes. Title and artist are joined by a space even when the artist is
    // empty, hence the %20 at the end of the term.
    EXPECT_EQ(catalogSearchURL(kCatalogBase, "Rock & Roll + Friends #1 = Beyoncé?", "", "US"),
              "https://itunes.apple.com/search?term=Rock%20%26%20Roll%20%2B%20Friends%20%231%20%3D%20Beyonc%C3%A9%3F%20"
              "&media=music&entity=song&limit=15&country=US");
    // The percent sign is itself encoded, so "50% off" cannot be read as the start of an escape.
    EXPECT_EQ(catalogSearchURL("http://127.0.0.1:8080", "50% off", "A/B", "DE"),
              "http://127.0.0.1:8080/search?term=50%25%20off%20A%2FB&media=music&entity=song&limit=15&country=DE");
    EXPECT_EQ(percentEncoded("AZaz09-._~"), "AZaz09-._~");
    // The length of 4 is given because a string built from the bare literal would end at its
    // leading zero byte. Bytes above 0x7F must come out as two hex digits, not as a sign-extended
    // number.
    EXPECT_EQ(percentEncoded(std::string("\0\n\x7F\xFF", 4)), "%00%0A%7F%FF");
}

// The lookup against the simulated network, with its log.
struct Lookup {
    // The order of these members matters: the desktop takes the loop, and the web takes the
    // desktop.
    ManualLoopPtr loop = ManualLoop::create();
    SimulatedDesktopPtr world = SimulatedDesktop::create(Runtime::manual(loop));
    SimulatedWeb web{world};
    std::vector<std::string> lines;

    // The defaults fit the plain case of artist "A" and no album, so a test names only what it is
    // about. The base is a made-up host that answers nothing until a page is put there.
    CatalogRequest request(std::string title, std::string artist = "A", std::string album = "") {
        CatalogRequest r;
        r.title = std::move(title);
        r.artist = std::move(artist);
        r.album = std::move(album);
        r.base = "https://catalog.test";
        r.country = "US";
        return r;
    }
    // Uses the same address builder as the request text test, so a page is stored under the exact
    // address the lookup should ask for.
    std::string searchFor(const CatalogRequest& r) { return catalogSearchURL(r.base, r.title, r.artist, r.country); }
    // A status other than 200 still counts as an HTTP answer here, which is different from a host
    // that never replies. For the latter, a test simply stores no page.
    void page(const std::string& url, long status, std::string body) {
        HttpReply reply;
        reply.http = true;
        reply.status = status;
        reply.body = std::move(body);
        web.put(url, reply);
    }
    // The lookup returns its result directly, so the log lines are complete once this returns and
    // the loop need not be run.
    std::optional<std::string> run(const CatalogRequest& r) {
        return catalogCover(web, r, [this](const std::string& line) { lines.push_back(line); });
    }
};

TEST(CatalogCover, SizesAreTriedLargestFirstUntilOneLoads) {
    Lookup t;
    const auto r = t.request("Song");
    t.page(t.searchFor(r), 200, reply({result("Song", "A", "", "https://art.test/a/100x100bb.jpg")}));
    // The 404 carries a real JPEG, so only its status can rule it out, while the 600 page has a
    // good status but a body that is no image. The two failures thus cover both reasons to go on
    // to the next size.
    t.page("https://art.test/a/900x900bb.jpg", 404, makeJpeg(64, 64, [](int, int) { return Rgb{1, 2, 3}; }));
    t.page("https://art.test/a/600x600bb.jpg", 200, "<html>not here</html>");
    t.page("https://art.test/a/100x100bb.jpg", 200, makeJpeg(100, 100, [](int, int) { return Rgb{9, 9, 9}; }));

    const auto cover = t.run(r);
    ASSERT_TRUE(cover.has_value());
    const auto decoded = decodeJpeg(*cover);
    ASSERT_TRUE(decoded.has_value());
    // The 404 picture is 64 wide and the last one 100, so the width tells which body was used.
    EXPECT_EQ(decoded->width, 100);
    EXPECT_EQ(t.web.journal(), (std::vector<std::string>{t.searchFor(r), "https://art.test/a/900x900bb.jpg",
                                                         "https://art.test/a/600x600bb.jpg",
                                                         "https://art.test/a/100x100bb.jpg"}));
    // Sizes that fail on the way to a success are not logged.
    EXPECT_TRUE(t.lines.empty());
}

TEST(CatalogCover, TheFirstSizeThatLoadsEndsTheLookup) {
    Lookup t;
    const auto r = t.request("Song");
    // A search answered with an error status is still read.
    t.page(t.searchFor(r), 500, reply({result("Song", "A", "", "https://art.test/100x100bb/x-100x100bb.png")}));
    // The size occurs twice in the artwork address, and both places must change for this page to
    // be found. The picture is a PNG of 1200 pixels, yet the result decodes as a JPEG of 900, so
    // the cover is scaled down and encoded anew.
    t.page("https://art.test/900x900bb/x-900x900bb.png", 200, makePng(1200, 1200, [](int, int) { return Rgb{}; }));

    const auto cover = t.run(r);
    ASSERT_TRUE(cover.has_value());
    EXPECT_EQ(decodeJpeg(*cover)->width, 900);
    // One search and one image: the smaller sizes are not asked for after a success.
    EXPECT_EQ(t.web.journal().size(), 2u);
}

TEST(CatalogCover, AnAddressWithoutTheSizeIsAskedThreeTimes) {
    Lookup t;
    const auto r = t.request("Song \"Live\"", "A");
    // The extra backslashes put escaped quotes into the JSON, so the parsed track name equals the
    // wanted title.
    t.page(t.searchFor(r), 200, reply({result("Song \\\"Live\\\"", "A", "", "https://art.test/cover.jpg")}));

    EXPECT_FALSE(t.run(r).has_value());
    // With no size in the address to replace, all three attempts ask for the same one. No page is
    // stored there, so each of them fails.
    EXPECT_EQ(t.web.journal(), (std::vector<std::string>{t.searchFor(r), "https://art.test/cover.jpg",
                                                         "https://art.test/cover.jpg", "https://art.test/cover.jpg"}));
    EXPECT_EQ(t.lines,
              std::vector<std::string>{"[nowplaying] cover catalog: the image of \"Song \"Live\"\" could not be loaded"});
}

TEST(CatalogCover, MissesLogTheTitleAndArtist) {
    struct Case {
        const char* what;
        std::optional<std::string> body;  // none: the host does not answer
    };
    // Three different causes that must look the same to the caller: no cover, one request and one
    // log line.
    const Case cases[] = {
        {"no answer", std::nullopt},
        {"not JSON", "<html>rate limited</html>"},
        {"no matching title", reply({result("Other", "A", "", "https://art.test/100x100bb.jpg")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lookup t;
        const auto r = t.request("Song", "");
        // Without a body no page is stored, and the search itself goes unanswered.
        if (c.body) t.page(t.searchFor(r), 200, *c.body);
        EXPECT_FALSE(t.run(r).has_value());
        // The single request is the search, so no artwork is fetched without a match.
        EXPECT_EQ(t.web.journal().size(), 1u);
        EXPECT_EQ(t.lines, std::vector<std::string>{"[nowplaying] cover catalog: no match for \"Song\" / \"\""});
    }
}

TEST(CatalogCover, AnEmptyTitleAsksNothing) {
    Lookup t;
    // Artist and album are filled in, so it is the empty title alone that stops the lookup before
    // the search and before any log line.
    EXPECT_FALSE(t.run(t.request("", "Artist", "Album")).has_value());
    EXPECT_TRUE(t.web.journal().empty());
    EXPECT_TRUE(t.lines.empty());
}

TEST(CatalogCover, LoggedTitlesCannotBreakTheLine) {
    Lookup t;
    // No page is stored, so the lookup misses and logs both texts, one with a line feed and the
    // other with a carriage return.
    EXPECT_FALSE(t.run(t.request("Song\n2026-01-01 [helper] forged", "A\r")).has_value());
    // This must stop the test on failure, since the next line reads the first entry.
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0].find_first_of("\r\n"), std::string::npos);
}

TEST(CatalogCover, TheEnginesLookupRunsOnTheCoversQueueAndAnswersOnTheMainLoop) {
    Lookup t;
    const auto platform = simulatedPlatform(t.world);
    CatalogRequest hit = t.request("Song", "A");
    // The engine's lookup is given neither base nor country, so the page has to be stored under
    // the built-in base and the country found at run time.
    hit.base = std::string(kCatalogBase);
    hit.country = catalogCountry();
    t.page(t.searchFor(hit), 200, reply({result("Song", "A", "", "https://art.test/100x100bb.jpg")}));
    t.page("https://art.test/900x900bb.jpg", 200, makeJpeg(64, 32, [](int, int) { return Rgb{}; }));

    std::vector<std::string> lines;
    const auto downloads = std::make_shared<CoverDownloads>(platform->http, platform->runtime);
    // The callback checks the thread on each line, as the lookup's work happens on another queue
    // but its log must arrive on the main loop.
    const auto lookup = catalogCoverLookup(downloads, platform->runtime.mainLoop, [&](const std::string& line) {
        EXPECT_TRUE(t.loop->isMainThread());
        lines.push_back(line);
    });
    std::vector<std::optional<codec::Bytes>> answers;
    lookup("Song", "A", "", [&](std::optional<codec::Bytes> cover) { answers.push_back(std::move(cover)); });
    // No page exists for this title, so the second answer is empty and accounts for the one log
    // line expected below.
    lookup("Other", "A", "", [&](std::optional<codec::Bytes> cover) { answers.push_back(std::move(cover)); });
    EXPECT_TRUE(answers.empty());  // never before the call returns
    // Runs both the download queue and the main loop until nothing is left, so both answers are in
    // afterwards.
    t.loop->runUntilIdle();

    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[0].has_value());
    // A picture of 64 pixels served under the 900 address keeps its width: small covers are not
    // enlarged.
    EXPECT_EQ(decodeJpeg(std::string(answers[0]->begin(), answers[0]->end()))->width, 64);
    EXPECT_FALSE(answers[1].has_value());
    EXPECT_EQ(lines, std::vector<std::string>{"[nowplaying] cover catalog: no match for \"Other\" / \"A\""});
}

}  // namespace
}  // namespace brevanto::testing
