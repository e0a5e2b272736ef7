#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/PlatformBundle.h"
#include "wire/Codec.h"

namespace brevanto::mac {

// The icon of the app with this id drawn at size x size pixels (8-bit RGBA with alpha) and
// encoded as PNG; none for an unknown id, an app without a readable icon, or a size below 1.
// Every call draws anew. The id is only compared with the installed apps'.
std::optional<codec::Bytes> appIconPNG(const PlatformBundle& platform, const std::string& bundleID, int size);

// appIconPNG's answers kept per app and size: a phone asks for every app's icon each time it
// shows the list, and drawing one takes milliseconds. A kept icon counts while its app is at the
// same path with the same modification time (an update rewrites the entry); an icon redrawn in
// place without touching the app's entry is seen after the least recently asked icons made room.
// Only drawn icons are kept. Any thread; two first requests for one icon may both draw it.
class AppIconCache {
public:
    explicit AppIconCache(std::size_t byteLimit = 4u << 20) : byteLimit_(byteLimit) {}

    std::optional<codec::Bytes> png(const PlatformBundle& platform, const std::string& bundleID, int size);
    // How many icons were drawn rather than taken from the cache.
    std::size_t draws() const;

private:
    struct Kept {
        std::string path;
        std::optional<std::filesystem::file_time_type> changed;
        codec::Bytes png;
        std::uint64_t lastUse = 0;
    };

    const std::size_t byteLimit_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, Kept> kept_;
    std::size_t bytes_ = 0;
    std::uint64_t uses_ = 0;
    std::size_t draws_ = 0;
};

}  // namespace brevanto::mac
