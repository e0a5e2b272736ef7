/*
 * Turns key names and key combinations into display text, and hashes combinations and apps for
 * unordered containers. A combination's label is its modifier symbols followed by the label of its
 * key, which comes from two constant tables or, failing those, from upper-casing the text. Both
 * hashes build on hashCombine and cover the same members that the defaulted operator== compares,
 * so equal values hash alike.
 */
#include "wire/MacControl.h"

#include "wire/Hash.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

namespace brevanto {

namespace {

constexpr std::array<KeyCombo::KeyName, 26> kKeyNames{{
    {"f1", "F1"},
    {"f2", "F2"},
    {"f3", "F3"},
    {"f4", "F4"},
    {"f5", "F5"},
    {"f6", "F6"},
    {"f7", "F7"},
    {"f8", "F8"},
    {"f9", "F9"},
    {"f10", "F10"},
    {"f11", "F11"},
    {"f12", "F12"},
    {"return", "\u21A9"},
    {"tab", "\u21E5"},
    {"space", "\u2423"},
    {"escape", "\u238B"},
    {"delete", "\u232B"},
    {"forwardDelete", "\u2326"},
    {"left", "\u2190"},
    {"right", "\u2192"},
    {"up", "\u2191"},
    {"down", "\u2193"},
    {"home", "\u2196"},
    {"end", "\u2198"},
    {"pageUp", "\u21DE"},
    {"pageDown", "\u21DF"},
}};

constexpr std::array<KeyCombo::KeyName, 1> kExtraKeyNames{{{"missionControl", "Mission Control"}}};

}  // namespace

std::span<const KeyCombo::KeyName> KeyCombo::keyNames() { return kKeyNames; }
std::span<const KeyCombo::KeyName> KeyCombo::extraKeyNames() { return kExtraKeyNames; }

std::string KeyCombo::labelForKey(std::string_view key) {
  // The match is exact and case-sensitive: "f1" finds "F1", while "Tab" misses the table and comes
  // out as "TAB".
  for (const auto& k : kKeyNames) {
    if (k.name == key) return std::string(k.label);
  }
  for (const auto& k : kExtraKeyNames) {
    if (k.name == key) return std::string(k.label);
  }
  // Full case mapping (ß → SS, ﬃ → FFI), independent of the process locale.
  std::string out;
  // The root locale keeps "i" mapping to "I"; under a Turkish locale it would become a dotted
  // capital.
  icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<std::int32_t>(key.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string KeyCombo::label() const {
  std::string out;
  // With shift and command held and key "a", the result is "⇧⌘A".
  if (control) out += "\u2303";
  if (option) out += "\u2325";
  if (shift) out += "\u21E7";
  if (command) out += "\u2318";
  out += labelForKey(key);
  return out;
}

}  // namespace brevanto

std::size_t std::hash<brevanto::KeyCombo>::operator()(const brevanto::KeyCombo& k) const noexcept {
  std::size_t h = std::hash<std::string>()(k.key);
  // Each flag is mixed in even when false, in a fixed order, so control alone and option alone
  // feed different sequences into the hash.
  for (bool b : {k.control, k.option, k.shift, k.command}) h = brevanto::hashCombine(h, b ? 1 : 0);
  return h;
}

std::size_t std::hash<brevanto::MacApp>::operator()(const brevanto::MacApp& a) const noexcept {
  return brevanto::hashCombine(std::hash<std::string>()(a.name), std::hash<std::string>()(a.bundleID));
}
