/*
 * Answers questions about a sound snapshot without changing it: what kind a device is, in which
 * order to list outputs, and which devices are the defaults. The sorting relies on the kind worked
 * out from the transport code, and both default lookups share one search by id. Results are
 * copies, so they stay valid after the state is gone.
 */
#include "wire/AudioState.h"

#include "wire/Hash.h"

#include <algorithm>

namespace brevanto {

// Both Bluetooth codes give one kind, as do the three display codes; an empty or unlisted code
// falls through to other.
AudioDevice::Kind AudioDevice::kind() const {
  if (transport == "bltn") return Kind::builtIn;
  if (transport == "blue" || transport == "blea") return Kind::bluetooth;
  if (transport == "usb") return Kind::usb;
  if (transport == "dprt" || transport == "hdmi" || transport == "thun") return Kind::display;
  if (transport == "airp") return Kind::airPlay;
  if (transport == "virt" || transport == "aggr") return Kind::virtual_;
  return Kind::other;
}

// Inside each initializer's parentheses the name means the parameter, which hides the member of
// the same name.
AudioState::AudioState(std::vector<AudioDevice> outputs, std::vector<AudioDevice> inputs,
                       std::uint32_t defaultOutput, std::uint32_t defaultInput, std::optional<float> volume,
                       bool volumeSettable, std::optional<bool> outputMuted, bool outputMuteSettable,
                       std::optional<bool> micMuted, std::string micMuteMethod)
    : outputs(std::move(outputs)),
      inputs(std::move(inputs)),
      defaultOutput(defaultOutput),
      defaultInput(defaultInput),
      volume(volume),
      volumeSettable(volumeSettable),
      outputMuted(outputMuted),
      outputMuteSettable(outputMuteSettable),
      micMuted(micMuted),
      micMuteMethod(std::move(micMuteMethod)) {}

std::vector<AudioDevice> AudioState::sortedOutputs() const {
  std::vector<AudioDevice> out = outputs;
  // Devices for which the test is true go first. Outputs virt, usb, aggr, bltn become usb, bltn,
  // virt, aggr.
  std::stable_partition(out.begin(), out.end(),
                        [](const AudioDevice& d) { return d.kind() != AudioDevice::Kind::virtual_; });
  return out;
}

namespace {
std::optional<AudioDevice> firstWithID(const std::vector<AudioDevice>& devices, std::uint32_t id) {
  // Needed because a device's id defaults to 0 and would otherwise match here.
  if (id == 0) return std::nullopt;  // 0 names no device
  auto it = std::find_if(devices.begin(), devices.end(), [id](const AudioDevice& d) { return d.id == id; });
  if (it == devices.end()) return std::nullopt;
  return *it;
}
}  // namespace

std::optional<AudioDevice> AudioState::defaultOutputDevice() const { return firstWithID(outputs, defaultOutput); }
std::optional<AudioDevice> AudioState::defaultInputDevice() const { return firstWithID(inputs, defaultInput); }

}  // namespace brevanto

// Combines the same four fields that equality compares, so equal devices hash alike; a field added
// to one must suit the other.
std::size_t std::hash<brevanto::AudioDevice>::operator()(const brevanto::AudioDevice& d) const noexcept {
  std::size_t h = std::hash<std::uint32_t>()(d.id);
  h = brevanto::hashCombine(h, std::hash<std::string>()(d.name));
  h = brevanto::hashCombine(h, std::hash<std::string>()(d.uid));
  return brevanto::hashCombine(h, std::hash<std::string>()(d.transport));
}
