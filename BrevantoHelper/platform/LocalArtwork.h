#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brevanto {

// The bytes of a cover that a player names by a local file URL ("file:///…" or
// "file://localhost/…", percent-escapes decoded). Only a regular file of at most `limit` bytes
// is read; anything else (another scheme or host, a relative path, an escaped NUL, a device, a
// FIFO, a folder, a larger file) gives none. Whether the bytes are an image is the
// thumbnail's to decide.
std::optional<std::vector<std::uint8_t>> readLocalArtwork(const std::string& url, std::size_t limit);

// The limit the cover path uses: far above any real cover, far below what would hurt.
inline constexpr std::size_t localArtworkLimit = 20u * 1024u * 1024u;

}  // namespace brevanto
