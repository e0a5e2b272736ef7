#pragma once

#include <string>
#include <string_view>

namespace brevanto::audio {

// Text tests of the call app rules. Lower case is Unicode's, the same in every locale.
std::string lowered(const std::string& text);
bool containsIgnoringCase(const std::string& text, std::string_view part);

inline bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
inline bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
// The empty text is contained in nothing.
inline bool contains(std::string_view text, std::string_view part) {
    return !part.empty() && text.find(part) != std::string_view::npos;
}

}  // namespace brevanto::audio
