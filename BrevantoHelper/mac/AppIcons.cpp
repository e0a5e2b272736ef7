/*
 * Turns an app id into a square PNG of its icon, with or without a cache. The app catalog resolves
 * the id to a path, the icon found there is scaled into a square and encoded, and a failed step
 * gives nullopt. The cache looks up an entry under its mutex, draws without it, then locks again
 * to store the result, so a slow drawing does not hold up other requests.
 */
#include "mac/AppIcons.h"

#include <algorithm>
#include <cmath>

#include "platform/AppCatalog.h"
#include "platform/RgbaImage.h"

namespace brevanto::mac {

namespace {

// Beyond this a request is no icon but a memory sink.
constexpr int kLargestSize = 1024;

// The icon drawn into a square of `size` pixels: scaled to fit, centred, the rest transparent,
// so that an icon that is not square keeps its proportions.
RgbaImage drawnSquare(const RgbaImage& icon, int size) {
    if (icon.width == icon.height) return scaledImage(icon, size, size);
    // The smaller ratio makes the longer side fill the square: 200 x 100 at size 64 gives
    // min(0.32, 0.64) = 0.32, so 64 x 32 with top 16 and left 0. The clamp keeps a very thin icon
    // visible: 1000 x 1 at 64 would round to height 0.
    const double scale = std::min(static_cast<double>(size) / icon.width, static_cast<double>(size) / icon.height);
    const int width = std::clamp(static_cast<int>(std::lround(icon.width * scale)), 1, size);
    const int height = std::clamp(static_cast<int>(std::lround(icon.height * scale)), 1, size);
    const RgbaImage fitted = scaledImage(icon, width, height);
    RgbaImage square;
    square.width = square.height = size;
    square.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);
    const int left = (size - width) / 2;
    const int top = (size - height) / 2;
    for (int y = 0; y < height; ++y) {
        std::copy_n(&fitted.pixels[static_cast<std::size_t>(y) * width * 4], static_cast<std::size_t>(width) * 4,
                    &square.pixels[(static_cast<std::size_t>(y + top) * size + left) * 4]);
    }
    return square;
}

// The icon of the app at `app`, drawn and encoded.
std::optional<codec::Bytes> drawnIcon(const PlatformBundle& platform, const std::string& app, int size) {
    const auto icon = platform.appCatalog->iconForFile(app, size);
    if (!icon || !icon->valid()) return std::nullopt;
    const auto png = encodePNG(drawnSquare(*icon, size));
    if (!png || png->empty()) return std::nullopt;
    return codec::Bytes(png->begin(), png->end());
}

std::optional<std::filesystem::file_time_type> changedAt(const std::string& path) {
    std::error_code error;
    const auto time = std::filesystem::last_write_time(path, error);
    if (error) return std::nullopt;
    return time;
}

}  // namespace

std::optional<codec::Bytes> appIconPNG(const PlatformBundle& platform, const std::string& bundleID, int size) {
    if (!platform.appCatalog || size < 1 || size > kLargestSize) return std::nullopt;
    const auto app = platform.appCatalog->applicationPath(bundleID);
    if (!app) return std::nullopt;
    return drawnIcon(platform, *app, size);
}

std::optional<codec::Bytes> AppIconCache::png(const PlatformBundle& platform, const std::string& bundleID, int size) {
    if (!platform.appCatalog || size < 1 || size > kLargestSize) return std::nullopt;
    const auto app = platform.appCatalog->applicationPath(bundleID);
    if (!app) return std::nullopt;
    // Read before the drawing: if the app changes while its icon is drawn, the kept time is the
    // old one and the next request draws again.
    const auto changed = changedAt(*app);
    const auto key = std::make_pair(bundleID, size);
    {
        std::lock_guard lock(mutex_);
        if (const auto it = kept_.find(key); it != kept_.end()) {
            // Two unreadable times compare equal, so the entry then counts on its path alone.
            if (it->second.path == *app && it->second.changed == changed) {
                it->second.lastUse = ++uses_;
                return it->second.png;
            }
            bytes_ -= it->second.png.size();
            kept_.erase(it);
        }
        ++draws_;
    }
    auto png = drawnIcon(platform, *app, size);
    // An image larger than the whole limit is answered but not kept, or the loop below would empty
    // the cache for it.
    if (!png || png->size() > byteLimit_) return png;

    std::lock_guard lock(mutex_);
    if (const auto it = kept_.find(key); it != kept_.end()) {  // drawn meanwhile by another request
        // emplace leaves an existing key untouched, so the old entry and its bytes must go first.
        bytes_ -= it->second.png.size();
        kept_.erase(it);
    }
    // Ends at the latest with an empty cache, where bytes_ is 0 and the image fits.
    while (!kept_.empty() && bytes_ + png->size() > byteLimit_) {
        auto oldest = kept_.begin();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->second.lastUse < oldest->second.lastUse) oldest = it;
        }
        bytes_ -= oldest->second.png.size();
        kept_.erase(oldest);
    }
    bytes_ += png->size();
    kept_.emplace(key, Kept{*app, changed, *png, ++uses_});
    return png;
}

std::size_t AppIconCache::draws() const {
    std::lock_guard lock(mutex_);
    return draws_;
}

}  // namespace brevanto::mac
