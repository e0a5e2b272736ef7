/*
 * Keeps the texts a demo is given and serves the display names and window titles as arrays of
 * fixed length, so that callers can index them however many texts were supplied.
 */
#include "phone/DemoContent.h"

#include <utility>

namespace brevanto {

DemoContent::DemoContent(std::vector<Track> tracks, std::vector<Output> outputs, std::string microphone,
                         std::vector<std::string> shortcuts, std::vector<std::string> displayNames,
                         std::vector<std::string> windowTitles)
    : tracks(std::move(tracks)),
      outputs(std::move(outputs)),
      microphone(std::move(microphone)),
      shortcuts(std::move(shortcuts)),
      displayNames(std::move(displayNames)),
      windowTitles(std::move(windowTitles)) {}

std::array<std::string, 2> DemoContent::displayNamesOrDefaults() const {
  // The defaults fill in from the position of the first missing name onwards.
  static const std::array<std::string, 2> defaults{"Studio Display", "MacBook Pro"};
  std::array<std::string, 2> names = defaults;
  // Overwrites by position, so one supplied name "Desk" gives "Desk" and "MacBook Pro". A supplied
  // empty string counts as present and replaces its default.
  for (std::size_t i = 0; i < names.size() && i < displayNames.size(); ++i) names[i] = displayNames[i];
  return names;
}

std::array<std::string, 5> DemoContent::windowTitlesPadded() const {
  std::array<std::string, 5> titles{};
  for (std::size_t i = 0; i < titles.size() && i < windowTitles.size(); ++i) titles[i] = windowTitles[i];
  return titles;
}

}  // namespace brevanto
