// The Mac's sound picture as phones see it.
#pragma once

#include "wire/Codec.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brevanto {

struct AudioDevice {
  // Derived from the transport code; not sent on the wire.
  // `virtual_`: the case virtual, whose name is a C++ keyword.
  enum class Kind { builtIn, bluetooth, usb, display, airPlay, virtual_, other };

  std::uint32_t id = 0;   // audio object id
  std::string name;
  std::string uid;        // persistent unique id
  std::string transport;  // four-character transport code, trimmed ("bltn", "usb")

  // Exact, case-sensitive match of `transport`.
  Kind kind() const;

  bool operator==(const AudioDevice&) const = default;
  static constexpr auto fields() {
    return std::tuple{codec::field("id", &AudioDevice::id), codec::field("name", &AudioDevice::name),
                      codec::field("uid", &AudioDevice::uid), codec::field("transport", &AudioDevice::transport)};
  }
};

struct AirPlaySpeaker {
  std::string name;  // identity in lists
  std::string kind;
  bool selected = false;
  float volume = 0;  // 0...1
  std::optional<bool> stuck;
  std::optional<bool> unreachable;

  bool operator==(const AirPlaySpeaker&) const = default;
  static constexpr auto fields() {
    using S = AirPlaySpeaker;
    return std::tuple{codec::field("name", &S::name),     codec::field("kind", &S::kind),
                      codec::field("selected", &S::selected), codec::field("volume", &S::volume),
                      codec::field("stuck", &S::stuck),   codec::field("unreachable", &S::unreachable)};
  }
};

struct MusicAirPlay {
  std::vector<std::string> speakers;  // selected AirPlay devices other than the Mac
  float volume = 0;                   // 0...1
  bool muted = false;
  std::optional<bool> macListening;

  bool operator==(const MusicAirPlay&) const = default;
  static constexpr auto fields() {
    using S = MusicAirPlay;
    return std::tuple{codec::field("speakers", &S::speakers), codec::field("volume", &S::volume),
                      codec::field("muted", &S::muted), codec::field("macListening", &S::macListening)};
  }
};

struct Headphones {
  std::string name;
  std::string address;  // identity in lists

  bool operator==(const Headphones&) const = default;
  static constexpr auto fields() {
    return std::tuple{codec::field("name", &Headphones::name), codec::field("address", &Headphones::address)};
  }
};

struct SoundBands {
  float bass = 0;
  float mid = 0;
  float high = 0;
  std::optional<float> voice;

  bool operator==(const SoundBands&) const = default;
  static constexpr auto fields() {
    return std::tuple{codec::field("bass", &SoundBands::bass), codec::field("mid", &SoundBands::mid),
                      codec::field("high", &SoundBands::high), codec::field("voice", &SoundBands::voice)};
  }
};

struct AudioState {
  std::optional<MusicAirPlay> musicAirPlay;
  std::optional<bool> levelMeter;
  std::optional<std::vector<AirPlaySpeaker>> musicSpeakers;
  std::optional<std::vector<Headphones>> headphones;
  std::vector<AudioDevice> outputs;
  std::vector<AudioDevice> inputs;
  std::uint32_t defaultOutput = 0;  // 0: none
  std::uint32_t defaultInput = 0;   // 0: none
  std::optional<float> volume;      // 0...1
  bool volumeSettable = false;
  std::optional<bool> outputMuted;
  bool outputMuteSettable = false;
  std::optional<bool> micMuted;
  std::string micMuteMethod;  // "mute", "volume" or "none"

  AudioState() = default;
  // Fields 5 to 14; the Music, meter, speaker and headphone fields start absent.
  AudioState(std::vector<AudioDevice> outputs, std::vector<AudioDevice> inputs, std::uint32_t defaultOutput,
             std::uint32_t defaultInput, std::optional<float> volume, bool volumeSettable,
             std::optional<bool> outputMuted, bool outputMuteSettable, std::optional<bool> micMuted,
             std::string micMuteMethod);

  // Outputs with the virtual devices moved to the end, order kept within both groups.
  std::vector<AudioDevice> sortedOutputs() const;
  // The first output (input) whose id is the default; none for 0 or an unlisted id.
  std::optional<AudioDevice> defaultOutputDevice() const;
  std::optional<AudioDevice> defaultInputDevice() const;
  bool canMuteMic() const { return micMuteMethod != "none"; }

  bool operator==(const AudioState&) const = default;
  static constexpr auto fields() {
    using S = AudioState;
    return std::tuple{codec::field("musicAirPlay", &S::musicAirPlay),
                      codec::field("levelMeter", &S::levelMeter),
                      codec::field("musicSpeakers", &S::musicSpeakers),
                      codec::field("headphones", &S::headphones),
                      codec::field("outputs", &S::outputs),
                      codec::field("inputs", &S::inputs),
                      codec::field("defaultOutput", &S::defaultOutput),
                      codec::field("defaultInput", &S::defaultInput),
                      codec::field("volume", &S::volume),
                      codec::field("volumeSettable", &S::volumeSettable),
                      codec::field("outputMuted", &S::outputMuted),
                      codec::field("outputMuteSettable", &S::outputMuteSettable),
                      codec::field("micMuted", &S::micMuted),
                      codec::field("micMuteMethod", &S::micMuteMethod)};
  }
};

}  // namespace brevanto

template <>
struct std::hash<brevanto::AudioDevice> {
  std::size_t operator()(const brevanto::AudioDevice& d) const noexcept;
};
