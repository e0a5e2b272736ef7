#include "wire/AudioState.h"
#include "wire/CallState.h"
#include "wire/MacControl.h"
#include "wire/NowPlaying.h"
#include "wire/WindowSnapshot.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <unordered_set>

namespace brevanto {
namespace {

// ---------------------------------------------------------------------------------------------
// Calls

TEST(CallState, IdleStateForm) {
  const CallState idle;
  EXPECT_EQ(codec::encode(idle), R"({"micInUse":false,"cameraInUse":false,"micApps":[],"cameraNames":[]})");
  EXPECT_EQ(codec::decode<CallState>(codec::encode(idle)), idle);
}

TEST(CallState, ReadingRules) {
  EXPECT_FALSE(codec::tryDecode<CallState>(R"({"micInUse":true})"));
  const std::string base = R"({"micInUse":true,"cameraInUse":false,"micApps":["a"],"cameraNames":[])";
  EXPECT_FALSE(codec::tryDecode<CallState>(base + R"(,"app":"Zoom"})"));
  auto zoom = codec::tryDecode<CallState>(base + R"(,"app":"zoom","actions":["leave"],"x":1})");
  ASSERT_TRUE(zoom);
  EXPECT_EQ(zoom->app, CallApp::zoom);
  EXPECT_TRUE(zoom->offers(CallAction::leave));
  EXPECT_FALSE(zoom->offers(CallAction::toggleMute));
  EXPECT_FALSE(codec::tryDecode<CallState>(base + R"(,"actions":["Leave"]})"));
}

TEST(CallState, Equality) {
  CallState absent;
  CallState empty;
  empty.actions = std::vector<CallAction>{};
  EXPECT_NE(absent, empty);
  EXPECT_FALSE(absent.offers(CallAction::toggleMute));
  EXPECT_FALSE(empty.offers(CallAction::toggleMute));

  CallState a, b;
  a.micApps = {"x", "y"};
  b.micApps = {"y", "x"};
  EXPECT_NE(a, b);

  CallState n1, n2;
  n1.micSince = std::nan("");
  n2.micSince = std::nan("");
  EXPECT_NE(n1, n2);
}

TEST(CallState, MicSinceKeepsItsFraction) {
  CallState s;
  s.micInUse = true;
  s.micSince = 1712345678.123456;
  EXPECT_EQ(codec::decode<CallState>(codec::encode(s)).micSince, 1712345678.123456);
}

TEST(CallEnums, RawValues) {
  EXPECT_EQ(rawValue(CallApp::facetime), "facetime");
  EXPECT_EQ(fromRawValue<CallAction>("toggleHand"), CallAction::toggleHand);
  EXPECT_EQ(fromRawValue<CallAction>("togglehand"), std::nullopt);
  EXPECT_EQ(allCases<CallApp>().size(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Mac control

TEST(MacControl, CaseOrder) {
  const auto switches = allCases<MacSwitch>();
  const char* names[] = {"darkMode", "keepAwake", "hideDesktop", "screenSaver", "screenSaverEnabled", "displayOff"};
  ASSERT_EQ(switches.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(rawValue(switches[i]), names[i]);
  EXPECT_EQ(rawValue(allCases<MacAction>()[1]), "sleep");
}

TEST(MacControl, SwitchState) {
  EXPECT_EQ(codec::decode<SwitchState>(R"({"id":"darkMode","on":true,"needsPermission":false})"),
            (SwitchState{MacSwitch::darkMode, true, false}));
  EXPECT_FALSE(codec::tryDecode<SwitchState>(R"({"id":"darkMode","on":true})"));
  EXPECT_FALSE(codec::tryDecode<SwitchState>(R"({"id":"DarkMode","on":true,"needsPermission":false})"));
  std::vector<SwitchState> a{{MacSwitch::darkMode, true, false}};
  std::vector<SwitchState> b{{MacSwitch::darkMode, true, true}};
  EXPECT_NE(a, b);
}

TEST(MacControl, MacStatus) {
  MacStatus s;
  s.storageFree = 1;
  s.storageTotal = 2;
  EXPECT_EQ(codec::encode(s), R"({"storageFree":1,"storageTotal":2})");
  EXPECT_EQ(codec::decode<MacStatus>(R"({"storageFree":1,"storageTotal":2})"), s);
  EXPECT_FALSE(codec::tryDecode<MacStatus>(R"({"storageFree":1})"));
  const MacStatus full{0.5, false, 1, 2, 0.25, 3, 4, 5.5, 6.5, 1};
  EXPECT_EQ(codec::decode<MacStatus>(codec::encode(full)), full);
}

TEST(MacControl, KeyComboDecoding) {
  EXPECT_FALSE(codec::tryDecode<KeyCombo>(R"({"key":"q","control":true,"option":false,"shift":false})"));
  EXPECT_EQ(codec::decode<KeyCombo>(R"({"key":"q","control":true,"option":false,"shift":false,"command":true,"x":0})"),
            (KeyCombo{"q", true, false, false, true}));
}

TEST(MacControl, TwoTextRecords) {
  EXPECT_EQ(codec::encode(MacApp{"Music", "com.apple.Music"}), R"({"name":"Music","bundleID":"com.apple.Music"})");
  EXPECT_EQ(codec::encode(MacShortcut{"ID", "Focus"}), R"({"id":"ID","name":"Focus"})");
  EXPECT_EQ(codec::encode(Headphones{"Buds", "aa"}), R"({"name":"Buds","address":"aa"})");
  EXPECT_FALSE(codec::tryDecode<MacApp>(R"({"name":"Music"})"));
  EXPECT_FALSE(codec::tryDecode<MacShortcut>(R"({"id":1,"name":"x"})"));
  EXPECT_FALSE(codec::tryDecode<Headphones>(R"({"name":"x","address":null})"));
  EXPECT_NE((MacApp{"A", "id"}), (MacApp{"B", "id"}));
}

TEST(KeyLabels, TableEntriesAndCodePoints) {
  const std::pair<const char*, const char*> named[] = {
      {"return", "\u21A9"}, {"tab", "\u21E5"},    {"space", "\u2423"},        {"escape", "\u238B"},
      {"delete", "\u232B"}, {"forwardDelete", "\u2326"}, {"left", "\u2190"}, {"right", "\u2192"},
      {"up", "\u2191"},     {"down", "\u2193"},   {"home", "\u2196"},         {"end", "\u2198"},
      {"pageUp", "\u21DE"}, {"pageDown", "\u21DF"}};
  ASSERT_EQ(KeyCombo::keyNames().size(), 26u);
  for (int i = 1; i <= 12; ++i) {
    EXPECT_EQ(KeyCombo::keyNames()[i - 1].name, "f" + std::to_string(i));
    EXPECT_EQ(KeyCombo::keyNames()[i - 1].label, "F" + std::to_string(i));
  }
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(KeyCombo::keyNames()[12 + i].name, named[i].first);
    EXPECT_EQ(KeyCombo::keyNames()[12 + i].label, named[i].second) << named[i].first;
  }
  ASSERT_EQ(KeyCombo::extraKeyNames().size(), 1u);
  EXPECT_EQ(KeyCombo::extraKeyNames()[0].name, "missionControl");
}

TEST(KeyLabels, Labels) {
  const std::pair<const char*, const char*> cases[] = {
      {"f12", "F12"},
      {"f13", "F13"},
      {"pageDown", "\u21DF"},
      {"", ""},
      {"a", "A"},
      {"\xC3\x9F", "SS"},          // ß
      {"stra\xC3\x9F" "e", "STRASSE"},
      {"\xEF\xAC\x83", "FFI"},     // ﬃ
      {"Return", "RETURN"},        // names are case-sensitive
      {"missionControl", "Mission Control"},
      {"\xC3\xA9", "\xC3\x89"},    // é → É
  };
  for (const auto& [key, label] : cases) EXPECT_EQ(KeyCombo::labelForKey(key), label) << key;
  EXPECT_EQ((KeyCombo{"q", true, false, false, true}.label()), "\u2303\u2318Q");
  EXPECT_EQ((KeyCombo{"tab", false, false, true, false}.label()), "\u21E7\u21E5");
  EXPECT_EQ((KeyCombo{"x", true, true, true, true}.label()), "\u2303\u2325\u21E7\u2318X");
  EXPECT_EQ((KeyCombo{"missionControl"}.label()), "Mission Control");
}

// ---------------------------------------------------------------------------------------------
// Players

TEST(Player, BundleIDsAndStates) {
  EXPECT_EQ(bundleID(Player::music), "com.apple.Music");
  EXPECT_EQ(bundleID(Player::spotify), "com.spotify.client");
  const std::pair<const char*, PlaybackState> states[] = {
      {"playing", PlaybackState::playing}, {"PLAYING", PlaybackState::playing}, {"Paused", PlaybackState::paused},
      {"stopped", PlaybackState::stopped}, {"", PlaybackState::stopped},        {"kPSP", PlaybackState::stopped},
      {"playing ", PlaybackState::stopped}};
  for (const auto& [text, state] : states) EXPECT_EQ(playbackState(text), state) << text;
  EXPECT_EQ(rawValue(allCases<MediaKey>()[2]), "previous");
}

TEST(PlayerCommand, OneKeyForm) {
  EXPECT_EQ(codec::decode<PlayerCommand>(R"({"seek":{"seconds":42.5}})"), PlayerCommand(PlayerCommand::seek{42.5}));
  EXPECT_FALSE(codec::tryDecode<PlayerCommand>(R"({"seek":{"_0":42.5}})"));
  EXPECT_EQ(codec::decode<PlayerCommand>(R"({"playPause":{}})"), PlayerCommand(PlayerCommand::playPause{}));
  EXPECT_FALSE(codec::tryDecode<PlayerCommand>(R"({"playPause":true})"));
  EXPECT_EQ(codec::decode<PlayerCommand>(R"({"next":{},"other":1})"), PlayerCommand(PlayerCommand::next{}));
  try {
    codec::decode<PlayerCommand>(R"({"next":{},"previous":{}})");
    FAIL();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(e.text, "Invalid number of keys found, expected one.");
  }
  EXPECT_EQ(codec::decode<PlayerCommand>(R"({"repeatMode":{"_0":"all"}})"),
            PlayerCommand(PlayerCommand::repeatMode{RepeatMode::all}));
  EXPECT_FALSE(codec::tryDecode<PlayerCommand>(R"({"repeatMode":{"_0":"All"}})"));
  EXPECT_EQ(codec::encode(PlayerCommand(PlayerCommand::ownVolume{42})), R"({"ownVolume":{"_0":42}})");
  EXPECT_EQ(PlayerCommand(PlayerCommand::favorite{true}).name(), "favorite");
}

TEST(NowPlaying, OptionalsLeftOut) {
  const NowPlaying n{Player::music, PlaybackState::playing, "T", "A", "B", 200, 10, std::nullopt, std::nullopt,
                     std::nullopt,  "id",                   PlayerAccess::notAsked, std::nullopt};
  EXPECT_EQ(codec::encode(n),
            R"({"player":"music","state":"playing","title":"T","artist":"A","album":"B","duration":200,)"
            R"("position":10,"trackID":"id","access":"notAsked"})");
  EXPECT_EQ(codec::decode<NowPlaying>(codec::encode(n)), n);
}

// ---------------------------------------------------------------------------------------------
// Audio

AudioDevice device(std::uint32_t id, std::string transport) { return {id, "d" + std::to_string(id), "u", transport}; }

TEST(AudioDevice, Kinds) {
  using K = AudioDevice::Kind;
  const std::pair<const char*, K> cases[] = {
      {"bltn", K::builtIn}, {"blue", K::bluetooth}, {"blea", K::bluetooth}, {"usb", K::usb},
      {"dprt", K::display}, {"hdmi", K::display},   {"thun", K::display},   {"airp", K::airPlay},
      {"virt", K::virtual_}, {"aggr", K::virtual_}, {"USB", K::other},      {" usb", K::other},
      {"", K::other},       {"pci ", K::other}};
  for (const auto& [t, k] : cases) EXPECT_EQ(device(1, t).kind(), k) << t;
}

TEST(AudioState, DerivedValues) {
  AudioState s({device(1, "aggr"), device(2, "usb"), device(3, "virt"), device(4, "bltn")}, {device(9, "bltn")}, 4,
               0, 0.5f, true, false, true, std::nullopt, "none");
  std::vector<std::uint32_t> ids;
  for (const auto& d : s.sortedOutputs()) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 4, 1, 3}));
  EXPECT_EQ(s.defaultOutputDevice()->id, 4u);
  EXPECT_FALSE(s.defaultInputDevice());  // 0: none
  s.defaultOutput = 77;
  EXPECT_FALSE(s.defaultOutputDevice());
  EXPECT_FALSE(s.canMuteMic());
  s.micMuteMethod = "None";
  EXPECT_TRUE(s.canMuteMic());
}

TEST(AudioState, FreshStateForm) {
  const AudioState s({device(1, "bltn")}, {}, 1, 0, std::nullopt, false, std::nullopt, false, std::nullopt, "none");
  const std::string text = codec::encode(s);
  for (const char* key : {"musicAirPlay", "levelMeter", "musicSpeakers", "headphones", "volume\"", "outputMuted",
                          "micMuted"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(codec::decode<AudioState>(text), s);
}

TEST(AudioState, OneSpeakerVolumeMakesStatesUnequal) {
  AudioState a;
  a.musicSpeakers = std::vector<AirPlaySpeaker>{{"K", "HomePod", true, 0.5f, std::nullopt, std::nullopt}};
  AudioState b = a;
  EXPECT_EQ(a, b);
  (*b.musicSpeakers)[0].volume = 0.51f;
  EXPECT_NE(a, b);
}

TEST(AudioDevice, HashOverAllFields) {
  std::unordered_set<AudioDevice> set{device(1, "usb"), device(1, "usb"), device(1, "bltn")};
  EXPECT_EQ(set.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Windows

TEST(Rect, ContainsIsHalfOpen) {
  const Rect r{10, 20, 100, 50};
  EXPECT_TRUE(r.contains({10, 20}));
  EXPECT_TRUE(r.contains({109.5, 69.5}));
  EXPECT_FALSE(r.contains({110, 30}));
  EXPECT_FALSE(r.contains({50, 70}));
  EXPECT_FALSE(r.contains({9.99, 30}));
  EXPECT_FALSE(r.contains({50, 19.99}));
  EXPECT_EQ(r.topCenter(), (Point{60, 20}));
}

TEST(Rect, ZeroAndNegativeZeroHashAlike) {
  EXPECT_EQ(std::hash<Rect>()(Rect{0, 0, 1, 1}), std::hash<Rect>()(Rect{-0.0, -0.0, 1, 1}));
  EXPECT_EQ((Rect{0, 0, 1, 1}), (Rect{-0.0, -0.0, 1, 1}));
  std::unordered_set<WindowKey> keys{{1, 2}, {1, 2}, {2, 1}};
  EXPECT_EQ(keys.size(), 2u);
}

TEST(WindowInfo, Title) {
  WindowInfo w;
  w.axTitle = "";
  w.cgTitle = "Inbox";
  EXPECT_EQ(w.title(), "Inbox");
  w.axTitle = "Draft";
  EXPECT_EQ(w.title(), "Draft");
  w.axTitle = std::nullopt;
  w.cgTitle = "";
  EXPECT_EQ(w.title(), std::nullopt);
  w.cgTitle = std::nullopt;
  EXPECT_EQ(w.title(), std::nullopt);
}

TEST(WindowSnapshot, Form) {
  WindowSnapshot s;
  s.displays = {{1, "Main", {0, 0, 10, 10}, {0, 1, 10, 9}, true}};
  s.windows = {{{-5, 4294967295u}, "App", std::nullopt, "t", std::nullopt, {0.5, 1, 2, 3}, 1, std::nullopt, false}};
  EXPECT_EQ(codec::encode(s),
            R"({"displays":[{"id":1,"name":"Main","frame":{"x":0,"y":0,"width":10,"height":10},)"
            R"("visibleFrame":{"x":0,"y":1,"width":10,"height":9},"isMain":true}],)"
            R"("windows":[{"ref":{"pid":-5,"windowNumber":4294967295},"app":"App","cgTitle":"t",)"
            R"("frame":{"x":0.5,"y":1,"width":2,"height":3},"displayID":1,"hidden":false}],)"
            R"("accessibilityTrusted":false})");
  EXPECT_EQ(codec::decode<WindowSnapshot>(codec::encode(s)), s);
}

}  // namespace
}  // namespace brevanto
