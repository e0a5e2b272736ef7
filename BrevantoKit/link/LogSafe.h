#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brevanto {

// Text from a phone or the network, made safe for one log line: control characters
// (C0, DEL, C1) and invalid UTF-8 become U+FFFD, so a peer can neither forge lines nor
// break the file's encoding; and only the first `logTextLimit` characters are kept, the rest
// marked "…[cut]", so a peer cannot rotate the log away with one long value.
inline constexpr std::size_t logTextLimit = 256;
std::string logSafe(std::string_view text);

// Bytes read as UTF-8 with every ill-formed part replaced by U+FFFD; all else is kept.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace brevanto
