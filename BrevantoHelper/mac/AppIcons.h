#pragma once

#include <optional>
#include <string>

#include "platform/PlatformBundle.h"
#include "wire/Codec.h"

namespace brevanto::mac {

// The icon of the app with this id drawn at size x size pixels (8-bit RGBA with alpha) and
// encoded as PNG; none for an unknown id, an app without a readable icon, or a size below 1.
// Nothing is cached: every call draws anew. The id is only compared with the installed apps'.
std::optional<codec::Bytes> appIconPNG(const PlatformBundle& platform, const std::string& bundleID, int size);

}  // namespace brevanto::mac
