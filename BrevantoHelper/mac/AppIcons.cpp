#include "mac/AppIcons.h"

#include "platform/AppCatalog.h"
#include "platform/RgbaImage.h"

namespace brevanto::mac {

namespace {
// Beyond this a request is no icon but a memory sink.
constexpr int kLargestSize = 1024;
}  // namespace

std::optional<codec::Bytes> appIconPNG(const PlatformBundle& platform, const std::string& bundleID, int size) {
    if (!platform.appCatalog || size < 1 || size > kLargestSize) return std::nullopt;
    const auto app = platform.appCatalog->urlForApplication(bundleID);
    if (!app) return std::nullopt;
    const auto icon = platform.appCatalog->iconForFile(*app, size);
    if (!icon || !icon->valid()) return std::nullopt;
    const auto png = encodePNG(scaledImage(*icon, size, size));
    if (!png || png->empty()) return std::nullopt;
    return codec::Bytes(png->begin(), png->end());
}

}  // namespace brevanto::mac
