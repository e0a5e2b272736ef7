#pragma once

#include <optional>
#include <string>

#include "support/PortTypes.h"
#include "wire/Codec.h"
#include "wire/NowPlaying.h"

namespace brevanto {

// Media keys and app icons.
class MacExtras {
public:
    virtual ~MacExtras() = default;

    // Posts the key as a system media-key press on the caller's thread.
    virtual ErrorText postMediaKey(MediaKey key) = 0;
    // The same press where it may wait for the display server, after the presses asked before
    // it; `done` gets the result on the main loop. By default at once, on the caller's thread.
    virtual void pressMediaKey(MediaKey key, ErrorCompletion done) { done(postMediaKey(key)); }
    // The app's icon drawn at size x size pixels as PNG; none for an unknown bundle id. May read
    // and draw for milliseconds, so the dispatcher calls it off the main loop: any thread.
    virtual std::optional<codec::Bytes> appIconPNG(const std::string& bundleID, int size) = 0;
};

}  // namespace brevanto
