#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Executor.h"
#include "wire/Codec.h"

namespace brevanto {
class HttpClient;
struct PlatformBundle;
}

namespace brevanto::audio {

class CoverDownloads;

// The public music catalogue's search endpoint lives under this address; its path and query
// items are fixed.
inline constexpr std::string_view kCatalogBase = "https://itunes.apple.com";
// The artwork sizes, largest first, that replace "100x100bb" in a result's address.
inline constexpr std::string_view kCatalogArtworkSizes[] = {"900x900bb", "600x600bb", "100x100bb"};

// A comparison key for titles and albums: case and accents folded, parts in brackets and a
// " - ..." suffix dropped, apostrophes removed, every other run of non-letters and non-digits
// one blank, trimmed.
std::string normalizedTitle(std::string_view text);

// The keys of the artists named in one artist text ("A feat. B", "B & C", "A x B").
std::vector<std::string> artistParts(std::string_view text);

// The artwork address of the best song in a search reply: the title must match exactly after
// normalising, the artist loosely, and the album decides among them. None for a reply of
// another shape.
std::optional<std::string> bestArtwork(std::string_view body, std::string_view title, std::string_view artist,
                                       std::string_view album);

// Percent-encoding for query names and values: only unreserved characters (letters, digits,
// "-", ".", "_", "~") stay; every other byte, blanks too, becomes %XX, so a text can never add or
// change a query item.
std::string percentEncoded(std::string_view text);

// The current locale's region, or "US" when it has none.
std::string catalogCountry();

// The search address for a track.
std::string catalogSearchURL(std::string_view base, std::string_view title, std::string_view artist,
                             std::string_view country);

struct CatalogRequest {
    std::string title;
    std::string artist;
    std::string album;
    std::string base = std::string(kCatalogBase);
    std::string country = catalogCountry();
};

// Looks the track up in the catalogue and returns its artwork as a JPEG thumbnail (900), or
// none: an empty title asks nothing, a miss and an artwork that loads in no size each log one
// line. Blocking (one search, then up to three downloads): run it on the background pool.
std::optional<std::string> catalogCover(HttpClient& http, const CatalogRequest& request,
                                        const std::function<void(const std::string&)>& log);

// The lookup as the now-playing engine asks for it: catalogCover() on the covers' own queue
// with their downloads; `log` (its lines) and then `done` run on `mainLoop`. Without downloads
// every lookup ends in nothing at once (still through the main loop).
using CatalogCoverDone = std::function<void(std::optional<codec::Bytes>)>;
std::function<void(const std::string& title, const std::string& artist, const std::string& album,
                   CatalogCoverDone done)>
catalogCoverLookup(std::shared_ptr<CoverDownloads> downloads, MainLoopPtr mainLoop,
                   std::function<void(const std::string&)> log);

}  // namespace brevanto::audio
