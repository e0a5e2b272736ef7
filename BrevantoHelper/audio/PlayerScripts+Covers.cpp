// The players' covers: Music hands over the artwork's bytes, Spotify an address to download.
#include <string_view>

#include "audio/CoverDownloads.h"
#include "audio/PlayerScripts.h"
#include "audio/JpegThumbnail.h"
#include "core/log/Log.h"
#include "link/LogSafe.h"
#include "platform/HttpClient.h"
#include "platform/LocalArtwork.h"

namespace brevanto::audio {

namespace {

constexpr int kCoverPixels = 900;

// The thumbnail of `bytes`, or the line that says they are none.
PlayerScripts::Cover thumbnailOrLog(Player player, std::string_view bytes) {
    if (auto jpeg = jpegThumbnail(bytes, kCoverPixels)) return codec::Bytes(jpeg->begin(), jpeg->end());
    log("[nowplaying] cover " + std::string(codec::rawValue(player)) + ": " + std::to_string(bytes.size()) + " bytes are no image");
    return std::nullopt;
}

bool isFileURL(const std::string& url) {
    static constexpr std::string_view scheme = "file:";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
    }
    return true;
}

}  // namespace

void PlayerScripts::cover(Player player, std::function<void(Cover)> done) {
    if (!isRunning(player)) {
        done(std::nullopt);
        return;
    }
    const std::string name(codec::rawValue(player));
    PlayerArtwork artwork;
    const auto failed = call(player, [&]() -> std::optional<PlayerFailure> {
        auto got = control().artwork(player);
        if (!got) return got.error();
        artwork = std::move(got.value());
        return std::nullopt;
    });
    if (failed) {
        log("[nowplaying] cover " + name + ": script failed: " + logSafe(failed->description()));
        done(std::nullopt);
        return;
    }
    if (artwork.bytes) {
        const auto& bytes = *artwork.bytes;
        if (bytes.empty()) {
            log("[nowplaying] cover " + name + ": the track lists no artwork");
            done(std::nullopt);
            return;
        }
        done(thumbnailOrLog(player, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
        return;
    }
    const std::optional<std::string>& url = artwork.url;
    if (!url || !isValidURL(*url)) {
        log("[nowplaying] cover " + name + ": no artwork url");
        done(std::nullopt);
        return;
    }
    // A player on this desktop may name a local file (its own cache): read only as a regular
    // file within the limit, never through the HTTP client, which stays http and https only.
    const bool local = isFileURL(*url);
    const std::shared_ptr<CoverDownloads> downloads = coverDownloads();
    if (!local && !downloads->canDownload()) {
        log("[nowplaying] cover " + name + ": download failed");
        done(std::nullopt);
        return;
    }
    // The download runs on the covers' queue, so other scripts run meanwhile; the thumbnail is
    // made back on the queue. Whatever the status says, the body is tried as a picture.
    std::weak_ptr<PlayerScripts> weak = weak_from_this();
    downloads->queue()->post([weak, downloads, local, player, address = *url, done = std::move(done)]() mutable {
        std::optional<std::string> body;
        if (local) {
            if (auto bytes = readLocalArtwork(address, localArtworkLimit)) body = std::string(bytes->begin(), bytes->end());
        } else if (HttpReply reply = downloads->get(address); reply.arrived()) {
            body = std::move(reply.body);
        }
        auto self = weak.lock();
        if (!self) return;
        self->post([player, body = std::move(body), done = std::move(done)](PlayerScripts&) {
            if (!body) {
                log("[nowplaying] cover " + std::string(codec::rawValue(player)) + ": download failed");
                done(std::nullopt);
                return;
            }
            done(thumbnailOrLog(player, *body));
        });
    });
}

}  // namespace brevanto::audio
