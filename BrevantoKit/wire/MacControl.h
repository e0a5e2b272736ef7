// Mac-control values: the six switches, lock and sleep, status samples, key presses,
// installed apps and shortcuts.
#pragma once

#include "wire/Codec.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace brevanto {

enum class MacSwitch { darkMode, keepAwake, hideDesktop, screenSaver, screenSaverEnabled, displayOff };
enum class MacAction { lock, sleep };

}  // namespace brevanto

namespace brevanto::codec {
template <>
struct EnumNames<MacSwitch> {
  static constexpr std::array<std::string_view, 6> names{"darkMode",    "keepAwake",          "hideDesktop",
                                                         "screenSaver", "screenSaverEnabled", "displayOff"};
};
template <>
struct EnumNames<MacAction> {
  static constexpr std::array<std::string_view, 2> names{"lock", "sleep"};
};
}  // namespace brevanto::codec

namespace brevanto {

struct SwitchState {
  MacSwitch id = MacSwitch::darkMode;
  bool on = false;
  bool needsPermission = false;

  bool operator==(const SwitchState&) const = default;
  static constexpr auto fields() {
    return std::tuple{codec::field("id", &SwitchState::id), codec::field("on", &SwitchState::on),
                      codec::field("needsPermission", &SwitchState::needsPermission)};
  }
};

struct MacStatus {
  std::optional<double> battery;
  std::optional<bool> charging;
  std::int64_t storageFree = 0;
  std::int64_t storageTotal = 0;
  std::optional<double> cpu;
  std::optional<std::int64_t> memoryUsed;
  std::optional<std::int64_t> memoryTotal;
  std::optional<double> netIn;
  std::optional<double> netOut;
  std::optional<std::int64_t> thermal;  // 0 nominal, 1 fair, 2 serious, 3 critical

  bool operator==(const MacStatus&) const = default;
  static constexpr auto fields() {
    using S = MacStatus;
    return std::tuple{codec::field("battery", &S::battery),       codec::field("charging", &S::charging),
                      codec::field("storageFree", &S::storageFree), codec::field("storageTotal", &S::storageTotal),
                      codec::field("cpu", &S::cpu),               codec::field("memoryUsed", &S::memoryUsed),
                      codec::field("memoryTotal", &S::memoryTotal), codec::field("netIn", &S::netIn),
                      codec::field("netOut", &S::netOut),         codec::field("thermal", &S::thermal)};
  }
};

struct KeyCombo {
  std::string key;  // a key name of keyNames()/extraKeyNames(), or a typed character
  bool control = false;
  bool option = false;
  bool shift = false;
  bool command = false;

  struct KeyName {
    std::string_view name;
    std::string_view label;
  };
  // f1...f12, then the named keys, in table order (26 entries).
  static std::span<const KeyName> keyNames();
  // ("missionControl", "Mission Control").
  static std::span<const KeyName> extraKeyNames();

  // The first exact match in keyNames() then extraKeyNames(); otherwise the text in full
  // Unicode upper case ("ß" gives "SS").
  static std::string labelForKey(std::string_view key);
  // Modifier symbols ⌃⌥⇧⌘ (those held, in that order) followed by the key's label.
  std::string label() const;

  bool operator==(const KeyCombo&) const = default;
  static constexpr auto fields() {
    return std::tuple{codec::field("key", &KeyCombo::key), codec::field("control", &KeyCombo::control),
                      codec::field("option", &KeyCombo::option), codec::field("shift", &KeyCombo::shift),
                      codec::field("command", &KeyCombo::command)};
  }
};

// MacApp, MacShortcut and Headphones are records of two required texts; the one record codec
// reads both keys in order and fails when either is missing or not text.

struct MacApp {
  std::string name;
  std::string bundleID;  // identity

  bool operator==(const MacApp&) const = default;
  static constexpr auto fields() {
    return std::tuple{codec::field("name", &MacApp::name), codec::field("bundleID", &MacApp::bundleID)};
  }
};

struct MacShortcut {
  std::string id;  // identity
  std::string name;

  bool operator==(const MacShortcut&) const = default;
  static constexpr auto fields() {
    return std::tuple{codec::field("id", &MacShortcut::id), codec::field("name", &MacShortcut::name)};
  }
};

}  // namespace brevanto

template <>
struct std::hash<brevanto::KeyCombo> {
  std::size_t operator()(const brevanto::KeyCombo& k) const noexcept;
};
template <>
struct std::hash<brevanto::MacApp> {
  std::size_t operator()(const brevanto::MacApp& a) const noexcept;
};
