// The players' covers: Music hands over the artwork's bytes, Spotify an address to download.
#include <string_view>

#include "audio/JpegThumbnail.h"
#include "audio/PlayerCommands.h"
#include "core/log/Log.h"
#include "platform/HttpClient.h"

namespace brevanto::audio {

namespace {

constexpr int kCoverPixels = 900;

// The thumbnail of `bytes`, or the line that says they are none.
PlayerScripts::Cover thumbnailOrLog(Player player, std::string_view bytes) {
    if (auto jpeg = jpegThumbnail(bytes, kCoverPixels)) return codec::Bytes(jpeg->begin(), jpeg->end());
    log("[nowplaying] cover " + std::string(codec::rawValue(player)) + ": " + std::to_string(bytes.size()) + " bytes are no image");
    return std::nullopt;
}

}  // namespace

void PlayerScripts::cover(Player player, std::function<void(Cover)> done) {
    if (!isRunning(player)) {
        done(std::nullopt);
        return;
    }
    if (player == Player::music) {
        const auto ran = run(kMusicArtworkScript, player);
        if (!ran) {
            log("[nowplaying] cover music: script failed: " + ran.error().description());
            done(std::nullopt);
            return;
        }
        const ScriptValue::Bytes bytes = ran.value().dataValue();
        if (bytes.empty()) {
            log("[nowplaying] cover music: the track lists no artwork");
            done(std::nullopt);
            return;
        }
        done(thumbnailOrLog(player, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
        return;
    }

    const auto ran = run(kSpotifyArtworkURLScript, player);
    if (!ran) {
        log("[nowplaying] cover spotify: script failed: " + ran.error().description());
        done(std::nullopt);
        return;
    }
    const std::optional<std::string> url = ran.value().stringValue();
    if (!url || !isValidURL(*url)) {
        log("[nowplaying] cover spotify: no artwork url");
        done(std::nullopt);
        return;
    }
    const std::shared_ptr<HttpClient> http = platform()->http;
    if (!http) {
        log("[nowplaying] cover spotify: download failed");
        done(std::nullopt);
        return;
    }
    // The download runs on the pool, so other scripts run meanwhile; the thumbnail is made back
    // on the queue. Whatever the status says, the body is tried as a picture.
    std::weak_ptr<PlayerScripts> weak = weak_from_this();
    platform()->runtime.pool->submit([weak, http, address = *url, done = std::move(done)]() mutable {
        HttpReply reply = http->get(address);
        auto self = weak.lock();
        if (!self) return;
        self->post([reply = std::move(reply), done = std::move(done)](PlayerScripts&) {
            if (!reply.arrived()) {
                log("[nowplaying] cover spotify: download failed");
                done(std::nullopt);
                return;
            }
            done(thumbnailOrLog(Player::spotify, reply.body));
        });
    });
}

}  // namespace brevanto::audio
