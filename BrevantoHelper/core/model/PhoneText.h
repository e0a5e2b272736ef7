#pragma once

// Texts that come from a phone, shaped for the helper's own use.

#include <cstddef>
#include <string>
#include <string_view>

namespace brevanto {

// The first `count` user-perceived characters (grapheme clusters) of a UTF-8 text; the whole
// text when it is shorter. Never cuts inside a character.
std::string firstCharacters(std::string_view text, std::size_t count);

// The host of a link, percent-encoded, as the log shows it; "?" when the text is no URL
// with a host (scheme://[userinfo@]host[:port][/path][?query][#fragment]).
std::string linkHost(std::string_view text);

}  // namespace brevanto
