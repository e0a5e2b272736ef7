// The catalogue search: the reply parser and the text keys over any bytes, and the search
// address over any title and artist, which must never add or change a query item.

#include <fuzzer/FuzzedDataProvider.h>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "audio/CatalogLookup.h"

using namespace brevanto::audio;

namespace {

// Cuts the input into a title, an artist and an album of at most 200 bytes each and takes the rest
// as the reply body. The title and artist go through the key functions and the address builder,
// whose output must keep a fixed shape. All four then go to bestArtwork, and an address it returns
// is looked up again in a separate parse of the same body.
bool validUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        // U8_NEXT moves i past the sequence it reads, so the loop has no step of its own; c comes
        // back negative for ill-formed bytes.
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

void checkKey(const std::string& key) {
    FUZZ_CHECK(validUtf8(key), "a key that is not UTF-8");
    FUZZ_CHECK(key.empty() || (key.front() != ' ' && key.back() != ' '), "a key with an outer blank");
    FUZZ_CHECK(key.find("  ") == std::string::npos, "a key with two blanks in a row");
    for (const char c : key) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass because validUtf8 has already vetted them; without the unsigned
        // cast they could compare as negative.
        FUZZ_CHECK(b >= 0x80 || b == ' ' || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z'),
                   "a key with an ASCII character that is no small letter, digit or blank");
    }
}

void checkSearchURL(const std::string& title, const std::string& artist) {
    const std::string url = catalogSearchURL(kCatalogBase, title, artist, "US");
    const std::string query = url.substr(url.find('?') + 1);
    std::size_t ampersands = 0, equals = 0;
    for (const char c : query) {
        ampersands += c == '&';
        equals += c == '=';
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b > 0x20 && b < 0x7F && c != '#' && c != '+' && c != '?', "a raw character in the query");
    }
    // The fixed items give four ampersands and five equals signs; a title "a&b=c" left unescaped
    // would make them five and six.
    FUZZ_CHECK(ampersands == 4 && equals == 5, "a title or artist changed the query items");
    FUZZ_CHECK(query.starts_with("term=") && query.ends_with("&media=music&entity=song&limit=15&country=US"),
               "the query items moved");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string title = in.ConsumeRandomLengthString(200);
    const std::string artist = in.ConsumeRandomLengthString(200);
    const std::string album = in.ConsumeRandomLengthString(200);
    const std::string body = in.ConsumeRemainingBytesAsString();

    checkKey(normalizedTitle(title));
    for (const auto& key : artistParts(artist)) {
        FUZZ_CHECK(!key.empty(), "an empty artist key");
        checkKey(key);
    }
    checkSearchURL(title, artist);

    if (const auto artwork = bestArtwork(body, title, artist, album)) {
        // It is the artwork address of a result whose title matches.
        const auto reply = nlohmann::json::parse(body, nullptr, false);
        bool found = false;
        // An unparsable body yields a discarded value, on which at() throws, so an address taken
        // from one ends the run.
        for (const auto& result : reply.at("results")) {
            const auto name = result.find("trackName");
            const auto art = result.find("artworkUrl100");
            if (name != result.end() && art != result.end() && name->is_string() && art->is_string() &&
                art->get<std::string>() == *artwork && normalizedTitle(name->get<std::string>()) == normalizedTitle(title)) {
                found = true;
            }
        }
        FUZZ_CHECK(found, "an artwork address of no matching result");
    }
    return 0;
}
