/*
 * Finds the cover of a track in a public song catalogue. Title, artist and country first become
 * one search address; the JSON reply is then narrowed by comparison keys that ignore case, accents
 * and punctuation, and the best result's artwork is tried in falling sizes until one becomes a
 * JPEG thumbnail. catalogCover runs these steps in order and blocks. catalogCoverLookup moves them
 * to the downloads' queue and brings the outcome back to the main loop, log lines first. The
 * compiled expressions are shared between calls, and each replacement works on a clone.
 */
#include "audio/CatalogLookup.h"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uregex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "audio/CoverDownloads.h"
#include "audio/JpegThumbnail.h"
#include "link/LogSafe.h"
#include "platform/HttpClient.h"
#include "platform/PlatformBundle.h"

namespace brevanto::audio {

namespace {

using icu::UnicodeString;

UnicodeString unicode(std::string_view text) {
    return UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// A compiled expression, shared by every thread through its own copy (ICU's C interface, so its
// regular expression library is opened only when a title is first matched). Nullptr when it
// cannot be compiled.
URegularExpression* pattern(const char* utf8) {
    const UnicodeString text = UnicodeString::fromUTF8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    URegularExpression* made = uregex_open(text.getBuffer(), text.length(), 0, &where, &status);
    if (U_FAILURE(status)) {
        uregex_close(made);
        return nullptr;
    }
    // Not closed here: the callers keep the result in function statics, so each expression lives
    // as long as the process.
    return made;
}

// Leaves `text` as it is when the expression is missing or a step fails.
void replaceAll(UnicodeString& text, const URegularExpression* expression, const UnicodeString& with) {
    if (expression == nullptr) return;
    struct Close {
        void operator()(URegularExpression* own) const { uregex_close(own); }
    };
    UErrorCode status = U_ZERO_ERROR;
    // An expression carries its match state (text and position), so each call matches with a
    // clone; using the shared one from two threads would mix their states.
    const std::unique_ptr<URegularExpression, Close> matcher(uregex_clone(expression, &status));
    if (U_FAILURE(status) || !matcher) return;
    // ICU keeps a pointer to this text instead of copying it, so `text` must stay unchanged until
    // the last replace call has run. That is why the result is built in `out`.
    uregex_setText(matcher.get(), text.getBuffer(), text.length(), &status);
    if (U_FAILURE(status)) return;
    // First pass with no buffer: it writes nothing and returns the length of the result. The
    // overflow error it reports is expected and is not a failure.
    const std::int32_t needed =
        uregex_replaceAll(matcher.get(), with.getBuffer(), with.length(), nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return;
    // Nothing is left, for example when the text was a lone apostrophe, so there is no second pass
    // to make.
    if (needed == 0) {
        text.remove();
        return;
    }
    // ICU calls return at once when handed a failed status, so the overflow of the first pass has
    // to be cleared.
    status = U_ZERO_ERROR;
    UnicodeString out;
    UChar* buffer = out.getBuffer(needed);
    if (buffer == nullptr) return;
    const std::int32_t written = uregex_replaceAll(matcher.get(), with.getBuffer(), with.length(), buffer, needed, &status);
    // A string whose buffer was handed out must get it back before it is used again, on failure
    // too; 0 then leaves it empty.
    out.releaseBuffer(U_SUCCESS(status) ? written : 0);
    if (U_SUCCESS(status)) text = out;
}

// Case folded, then decomposed without the nonspacing marks, then composed again.
UnicodeString folded(std::string_view text) {
    // Example: "BEYONCÉ" folds to "beyoncé", decomposes to "e" plus a combining accent, and ends
    // as "beyonce". Should ICU fail on the way, the last good stage is returned, so a key may keep
    // its accents but is not lost.
    UnicodeString value = unicode(text);
    value.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return value;
    const UnicodeString decomposed = nfd->normalize(value, status);
    if (U_FAILURE(status)) return value;
    UnicodeString bare;
    for (std::int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
        // Steps by code point: a character outside the basic plane takes two UTF-16 units.
        i += U16_LENGTH(c);
    }
    UnicodeString composed = nfc->normalize(bare, status);
    return U_SUCCESS(status) ? composed : bare;
}

// The empty text is contained in no text.
bool contains(const std::string& text, const std::string& part) {
    return !part.empty() && text.find(part) != std::string::npos;
}

// Changes A to Z and nothing else, so the bytes of multi-byte UTF-8 characters pass through
// untouched.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Plain replacement of every `what` (small ASCII letters) in `text`, optionally ignoring the
// letter case.
std::string replacedPlain(const std::string& text, std::string_view what, std::string_view with, bool ignoreCase) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        bool hit = i + what.size() <= text.size();
        for (std::size_t k = 0; hit && k < what.size(); ++k) {
            // Only the text's side is lowered, which is why `what` has to be given in small
            // letters.
            hit = ignoreCase ? asciiLower(text[i + k]) == what[k] : text[i + k] == what[k];
        }
        if (hit) {
            out.append(with);
            i += what.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

std::string replacedEvery(std::string text, std::string_view what, std::string_view with) {
    // An empty `what` would be found at the same place again and again, and the loop would not
    // end.
    if (what.empty()) return text;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
        out.append(text, from, at - from);
        out.append(with);
        from = at + what.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

// The pointer leads into `object` and is good only while that value lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string textOr(const nlohmann::json& object, const char* key, std::string fallback) {
    const nlohmann::json* value = member(object, key);
    // The type is tested first because get() throws on a value that is not a string.
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

std::string inQuotes(std::string_view text) {
    std::string out = "\"";
    out += logSafe(text);
    out += '"';
    return out;
}

}  // namespace

std::string normalizedTitle(std::string_view text) {
    static const URegularExpression* const bracketed = pattern("[\\(\\[][^\\)\\]]*[\\)\\]]");
    static const URegularExpression* const suffix = pattern("\\s-\\s.*$");
    static const URegularExpression* const apostrophes = pattern("[\xE2\x80\x99'`\xC2\xB4]");
    static const URegularExpression* const separators = pattern("[^\\p{L}\\p{N}]+");
    const UnicodeString blank(u" ");

    // The order matters: brackets and " - " must be cut while their characters still exist, since
    // the separators step turns them into blanks. "Don't Stop (Remix) - Live" folds to "don't stop
    // (remix) - live", loses the bracket and the suffix, then the apostrophe, and ends as "dont
    // stop". The suffix starts at the first " - ", so "A - B - C" becomes "a".
    UnicodeString value = folded(text);
    replaceAll(value, bracketed, blank);
    replaceAll(value, suffix, blank);
    // Replaced by nothing rather than a blank, so that "don't" and "dont" give the same key; a
    // blank would make it "don t".
    replaceAll(value, apostrophes, UnicodeString());
    replaceAll(value, separators, blank);
    std::string out;
    value.toUTF8String(out);
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::vector<std::string> artistParts(std::string_view text) {
    std::string joined(text);
    // Each joining word becomes a comma, and the text is then cut at commas, including those it
    // already had: "Earth, Wind & Fire" gives "earth", "wind" and "fire". The blanks around the
    // words are part of the match, so "AC&DC" stays whole, and a capital " X " does not split.
    joined = replacedPlain(joined, " feat. ", ",", true);
    joined = replacedPlain(joined, " ft. ", ",", true);
    joined = replacedPlain(joined, " & ", ",", false);
    joined = replacedPlain(joined, " x ", ",", false);
    std::vector<std::string> keys;
    std::size_t from = 0;
    // The last piece has no comma after it: the search result is clamped to the end, and `from`
    // then passes the size and ends the loop.
    while (from <= joined.size()) {
        const std::size_t comma = std::min(joined.find(',', from), joined.size());
        const std::string_view piece(joined.data() + from, comma - from);
        if (!piece.empty()) {
            std::string key = normalizedTitle(piece);
            if (!key.empty()) keys.push_back(std::move(key));
        }
        from = comma + 1;
    }
    return keys;
}

std::optional<std::string> bestArtwork(std::string_view body, std::string_view title, std::string_view artist,
                                       std::string_view album) {
    // With exceptions switched off, broken JSON yields a discarded value, which is not an object
    // and so ends in none.
    const nlohmann::json reply = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!reply.is_object()) return std::nullopt;
    const nlohmann::json* results = member(reply, "results");
    if (!results || !results->is_array()) return std::nullopt;
    for (const auto& result : *results) {
        // One entry that is not an object rejects the whole reply; entries that merely lack a
        // title or an artwork address are skipped one by one below.
        if (!result.is_object()) return std::nullopt;
    }

    const std::string wantTitle = normalizedTitle(title);
    const std::string wantAlbum = normalizedTitle(album);
    const std::vector<std::string> wantArtists = artistParts(artist);
    std::optional<std::string> kept;
    int keptScore = 0;
    for (const auto& result : *results) {
        const nlohmann::json* trackName = member(result, "trackName");
        const nlohmann::json* artwork = member(result, "artworkUrl100");
        if (!trackName || !trackName->is_string() || !artwork || !artwork->is_string()) continue;
        if (normalizedTitle(trackName->get<std::string>()) != wantTitle) continue;

        // Without a usable artist in the request the title alone decides.
        if (!wantArtists.empty()) {
            const std::vector<std::string> parts = artistParts(textOr(result, "artistName", ""));
            bool passes = false;
            for (const auto& want : wantArtists) {
                for (const auto& part : parts) {
                    // Containment counts in both directions, so "beatles" and "the beatles" match
                    // whichever side has the longer form. One matching pair is enough.
                    if (part == want || contains(part, want) || contains(want, part)) {
                        passes = true;
                        break;
                    }
                }
                if (passes) break;
            }
            if (!passes) continue;
        }

        // The title and artist already fit, which is worth 1; a related album raises it to 2 and
        // an equal one to 4. Wanting "Blue", the albums "Red", "Blue Deluxe" and "Blue (Live)"
        // score 1, 2 and 4, the last because brackets drop out of the key.
        int score = 1;
        if (!wantAlbum.empty()) {
            const std::string got = normalizedTitle(textOr(result, "collectionName", ""));
            if (got == wantAlbum) {
                score = 4;
            } else if (contains(got, wantAlbum) || contains(wantAlbum, got)) {
                score = 2;
            }
        }
        // Strictly greater, so among equal scores the catalogue's own order decides and the first
        // one stays.
        if (!kept || score > keptScore) {
            kept = artwork->get<std::string>();
            keptScore = score;
        }
    }
    return kept;
}

std::string percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        // Plain char may be signed; without the cast a byte from 0x80 up could turn negative and
        // index outside kHex. "é" is the bytes C3 A9 and becomes "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

std::string catalogCountry() {
    const char* country = icu::Locale::getDefault().getCountry();
    return country && *country ? std::string(country) : std::string("US");
}

std::string catalogSearchURL(std::string_view base, std::string_view title, std::string_view artist,
                             std::string_view country) {
    // Title and artist form one search term: "A&B" by "C" gives "term=A%26B%20C". The base goes in
    // unencoded, so it must already be a valid address without a trailing slash.
    std::string term(title);
    term += ' ';
    term += artist;
    std::string url(base);
    url += "/search?term=" + percentEncoded(term);
    url += "&media=music&entity=song&limit=15";
    url += "&country=" + percentEncoded(country);
    return url;
}

std::optional<std::string> catalogCover(HttpClient& http, const CatalogRequest& request,
                                        const std::function<void(const std::string&)>& log) {
    if (request.title.empty()) return std::nullopt;
    const std::string search = catalogSearchURL(request.base, request.title, request.artist, request.country);
    if (!isValidURL(search)) return std::nullopt;

    const HttpReply reply = http.get(search);
    std::optional<std::string> artwork;
    // The status of the search reply is not looked at: a reply whose body has another shape gives
    // no artwork and is logged as a miss.
    if (reply.arrived()) artwork = bestArtwork(reply.body, request.title, request.artist, request.album);
    if (!artwork) {
        log("[nowplaying] cover catalog: no match for " + inQuotes(request.title) + " / " + inQuotes(request.artist));
        return std::nullopt;
    }

    for (const std::string_view size : kCatalogArtworkSizes) {
        const std::string address = replacedEvery(*artwork, "100x100bb", size);
        if (!isValidURL(address)) continue;
        const HttpReply image = http.get(address);
        // Here a reply alone is not enough, since an error page also arrives; any other status
        // moves on to the next smaller size.
        if (!image.arrived() || !image.http || image.status != 200) continue;
        if (auto thumbnail = jpegThumbnail(image.body, 900)) return thumbnail;
    }
    log("[nowplaying] cover catalog: the image of " + inQuotes(request.title) + " could not be loaded");
    return std::nullopt;
}

std::function<void(const std::string&, const std::string&, const std::string&, CatalogCoverDone)> catalogCoverLookup(
    std::shared_ptr<CoverDownloads> downloads, MainLoopPtr mainLoop, std::function<void(const std::string&)> log) {
    return [downloads = std::move(downloads), mainLoop = std::move(mainLoop), log = std::move(log)](
               const std::string& title, const std::string& artist, const std::string& album, CatalogCoverDone done) {
        struct Outcome {
            std::optional<codec::Bytes> cover;
            std::vector<std::string> lines;
        };
        // Base and country take their defaults here, so the region is read anew for each lookup,
        // on the caller's thread.
        CatalogRequest request;
        request.title = title;
        request.artist = artist;
        request.album = album;
        // The lines are kept and logged on the main loop: the engine's log lives there.
        auto finish = [mainLoop, log, done = std::move(done)](Outcome outcome) mutable {
            // `done` is moved into the posted task, so finish() serves for one call only; each
            // path below makes exactly one.
            mainLoop->post([log, done = std::move(done), outcome = std::move(outcome)]() mutable {
                for (const auto& line : outcome.lines) log(line);
                done(std::move(outcome.cover));
            });
        };
        if (!downloads || !downloads->canDownload()) return finish(Outcome{});
        downloads->queue()->post([downloads, request, finish = std::move(finish)]() mutable {
            Outcome outcome;
            // Capturing `outcome` by reference holds because catalogCover has returned before it
            // is moved on. Passing `*downloads` as the client lets the search and the images share
            // its memory of failed addresses.
            const auto jpeg =
                catalogCover(*downloads, request, [&](const std::string& line) { outcome.lines.push_back(line); });
            if (jpeg) outcome.cover = codec::Bytes(jpeg->begin(), jpeg->end());
            finish(std::move(outcome));
        });
    };
}

}  // namespace brevanto::audio
