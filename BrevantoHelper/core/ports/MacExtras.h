#pragma once

#include <optional>
#include <string>

#include "core/ports/PortTypes.h"
#include "wire/Codec.h"
#include "wire/NowPlaying.h"

namespace brevanto {

// Media keys and app icons.
class MacExtras {
public:
    virtual ~MacExtras() = default;

    // Posts the key as a system media-key press on the caller's thread.
    virtual ErrorText postMediaKey(MediaKey key) = 0;
    // The app's icon drawn at size x size pixels as PNG; none for an unknown bundle id.
    virtual std::optional<codec::Bytes> appIconPNG(const std::string& bundleID, int size) = 0;
};

}  // namespace brevanto
