// The visible texts of a demo. The app that runs the demo supplies them; everything else the
// demo shows (apps, windows, the call, switches, Mac status) is fixed in DemoHelper.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace brevanto {

struct DemoContent {
  struct Track {
    std::string title;
    std::string artist;
    std::string album;
    double duration = 0;  // seconds

    bool operator==(const Track&) const = default;
  };

  // One demo output device. `transport` is the four-character code AudioDevice carries; a
  // display code ("hdmi", "dprt", "thun") makes the output one without volume control.
  struct Output {
    std::string name;
    std::string transport;

    bool operator==(const Output&) const = default;
  };

  std::vector<Track> tracks;  // the playlist in playing order; DemoHelper needs at least one
  std::vector<Output> outputs;
  std::string microphone;
  std::vector<std::string> shortcuts;
  std::vector<std::string> displayNames;  // only the first two are used
  std::vector<std::string> windowTitles;  // only the first five are used
  std::int64_t playerVolume = 100;        // the player's own volume when the demo starts, 0...100

  DemoContent(std::vector<Track> tracks, std::vector<Output> outputs, std::string microphone,
              std::vector<std::string> shortcuts, std::vector<std::string> displayNames,
              std::vector<std::string> windowTitles);

  // Names of displays 1 and 2; a missing first name is "Studio Display", a missing second one
  // "MacBook Pro".
  std::array<std::string, 2> displayNamesOrDefaults() const;
  // Titles of the five demo windows; missing ones are empty.
  std::array<std::string, 5> windowTitlesPadded() const;

  bool operator==(const DemoContent&) const = default;
};

}  // namespace brevanto
