/*
 * Pins down the message format by round trips, by literal JSON texts and by frames that must be
 * refused. The samples overloads supply payloads by type, and allSamples turns them into one
 * vector of Message that the tests for names, directions and round trips walk. Because a round
 * trip cannot notice a key renamed on both sides, golden texts and a frame table fix the spelling
 * separately. The case names and directions are likewise written out by hand, so a change to the
 * variant has to be repeated here deliberately.
 */
#include "wire/BrevantoService.h"
#include "wire/Message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace brevanto {
namespace {

// ---------------------------------------------------------------------------------------------
// Sample payloads, one overload per case. A case added to Message without samples here does not
// compile (allSamples walks the variant's alternatives).

AudioState fullAudio() {
  // The second device name holds a slash and quotes, which sends string escaping through a record
  // nested in a list.
  AudioState a({{73, "Speakers", "BuiltInSpeakerDevice", "bltn"}, {80, "Loop/Back \"X\"", "uid-80", "virt"}},
               {{74, "Microphone", "BuiltInMicrophoneDevice", "bltn"}}, 73, 74, 0.62f, true, false, true, true,
               "mute");
  a.musicAirPlay = MusicAirPlay{{"Kitchen", "Living Room"}, 0.5f, false, true};
  a.levelMeter = true;
  // The last two members are optional, and each speaker sets a different one. A false that came
  // back as absent, or the reverse, would make the comparison fail.
  a.musicSpeakers = std::vector<AirPlaySpeaker>{{"Kitchen", "HomePod", true, 0.3f, false, std::nullopt},
                                                {"Den", "AirPlay", false, 1.0f, std::nullopt, true}};
  a.headphones = std::vector<Headphones>{{"Buds", "aa-bb-cc-dd-ee-ff"}};
  return a;
}

CallState fullCall() {
  // The time has 16 significant digits. Floats near that size are 128 apart, so a detour through
  // float would show at once.
  return CallState{true,  true,  {"us.zoom.xos"}, 1712345678.123456, {"FaceTime HD Camera"}, CallApp::zoom,
                   "Zoom", false, true,           std::vector<CallAction>{CallAction::toggleMute, CallAction::leave}};
}

NowPlaying fullNowPlaying() {
  // Fills the optional members that bareNowPlaying leaves empty, one of them with false, which
  // must come back as false and not as absent.
  return NowPlaying{Player::spotify, PlaybackState::playing, "Title", "Artist", "Album", 245.5, 12.25,
                    true,            RepeatMode::all,        false,   "spotify:track:1", PlayerAccess::allowed, 64};
}

NowPlaying bareNowPlaying() {
  // The empty strings and zeros are present values and have to be written, unlike the std::nullopt
  // members, which are left out.
  return NowPlaying{Player::music, PlaybackState::paused, "", "", "", 0, 0, std::nullopt, std::nullopt, std::nullopt,
                    "ID",          PlayerAccess::denied,  std::nullopt};
}

WindowSnapshot fullWindows() {
  WindowSnapshot s;
  s.displays = {{1, "Built-in", {0, 0, 1440, 900}, {0, 25, 1440, 875}, true},
                {2, "External", {1440, 0, 2560, 1440}, {1440, 0, 2560, 1440}, false}};
  // Between them the two windows cover the optional members both set and empty. One text is "" in
  // the first and absent in the second, two states that must stay distinct, and the second window
  // has a negative number in its identifier.
  s.windows = {{{501, 42}, "Mail", "com.apple.mail", "Inbox", "", {10.5, 30, 800, 600}, 1, false, std::nullopt},
               {{-1, 7}, "Finder", std::nullopt, std::nullopt, std::nullopt, {0, 0, 1, 1}, 2, std::nullopt, true}};
  s.accessibilityTrusted = true;
  s.desktopShown = false;
  return s;
}

// The parameter is an empty tag whose type selects the overload, so allSamples can ask for a case
// without first building one. The outer braces make the vector and the inner ones the payloads.
std::vector<msg::hello> samples(std::type_identity<msg::hello>) { return {{"ABC-123", "Anna's iPhone"}}; }
std::vector<msg::ping> samples(std::type_identity<msg::ping>) { return {{}}; }
std::vector<msg::audioGet> samples(std::type_identity<msg::audioGet>) { return {{}}; }
// 0.62 has no exact binary form, while 0 and 1 are written without a decimal point and must still
// read as floats.
std::vector<msg::volumeSet> samples(std::type_identity<msg::volumeSet>) { return {{0.62f}, {0}, {1}}; }
std::vector<msg::outputMuteSet> samples(std::type_identity<msg::outputMuteSet>) { return {{true}, {false}}; }
// 4294967295 is the largest 32-bit unsigned value and would turn negative if it passed through a
// signed one.
std::vector<msg::outputSet> samples(std::type_identity<msg::outputSet>) { return {{73}, {4294967295u}}; }
std::vector<msg::musicSpeakerSet> samples(std::type_identity<msg::musicSpeakerSet>) { return {{"Kitchen", true}}; }
std::vector<msg::musicSpeakerVolumeSet> samples(std::type_identity<msg::musicSpeakerVolumeSet>) {
  return {{"Kitchen", 0.35f}};
}
std::vector<msg::musicRepair> samples(std::type_identity<msg::musicRepair>) { return {{}}; }
std::vector<msg::musicSpeakerRevive> samples(std::type_identity<msg::musicSpeakerRevive>) { return {{"Den"}}; }
std::vector<msg::headphonesConnect> samples(std::type_identity<msg::headphonesConnect>) {
  return {{"aa-bb-cc-dd-ee-ff"}};
}
std::vector<msg::micMuteSet> samples(std::type_identity<msg::micMuteSet>) { return {{true}}; }
std::vector<msg::callGet> samples(std::type_identity<msg::callGet>) { return {{}}; }
std::vector<msg::callAction> samples(std::type_identity<msg::callAction>) {
  return {{CallAction::toggleMute}, {CallAction::toggleCamera}, {CallAction::toggleHand}, {CallAction::leave}};
}
std::vector<msg::nowPlayingGet> samples(std::type_identity<msg::nowPlayingGet>) { return {{}}; }
std::vector<msg::coverGet> samples(std::type_identity<msg::coverGet>) { return {{"track/1"}}; }
// This payload holds a union of its own, so the one-key form appears twice in the JSON. The eight
// samples each carry a different command, some with fields and some without.
std::vector<msg::player> samples(std::type_identity<msg::player>) {
  return {{Player::music, PlayerCommand::playPause{}},
          {Player::spotify, PlayerCommand::next{}},
          {Player::music, PlayerCommand::previous{}},
          {Player::music, PlayerCommand::shuffle{true}},
          {Player::music, PlayerCommand::repeatMode{RepeatMode::one}},
          {Player::spotify, PlayerCommand::seek{42.5}},
          {Player::music, PlayerCommand::favorite{false}},
          {Player::spotify, PlayerCommand::ownVolume{100}}};
}
std::vector<msg::mediaKey> samples(std::type_identity<msg::mediaKey>) {
  return {{MediaKey::playPause}, {MediaKey::next}, {MediaKey::previous}};
}
std::vector<msg::watchMusic> samples(std::type_identity<msg::watchMusic>) { return {{true}}; }
std::vector<msg::watchLevels> samples(std::type_identity<msg::watchLevels>) { return {{false}}; }
std::vector<msg::requestAccess> samples(std::type_identity<msg::requestAccess>) { return {{Player::spotify}}; }
std::vector<msg::windowsGet> samples(std::type_identity<msg::windowsGet>) { return {{}}; }
std::vector<msg::windowPlace> samples(std::type_identity<msg::windowPlace>) {
  std::vector<msg::windowPlace> out;
  // Takes the placements from allCases instead of repeating their names here.
  for (Placement p : allCases<Placement>()) out.push_back({{501, 42}, p});
  return out;
}
std::vector<msg::watchWindows> samples(std::type_identity<msg::watchWindows>) { return {{true}}; }
std::vector<msg::windowsArrange> samples(std::type_identity<msg::windowsArrange>) {
  // The first sample has an empty list, the second two entries, of which one lacks its optional
  // text. Brace depth matters: {{}} is one message with an empty list.
  return {{{}}, {{{"com.apple.mail", "Inbox", {0, 25, 720, 875}, false}, {"com.apple.Terminal", std::nullopt, {1, 2, 3, 4}, true}}}};
}
std::vector<msg::windowsAllow> samples(std::type_identity<msg::windowsAllow>) { return {{}}; }
std::vector<msg::desktopShow> samples(std::type_identity<msg::desktopShow>) { return {{true}}; }
std::vector<msg::iconGet> samples(std::type_identity<msg::iconGet>) { return {{"com.apple.Safari"}}; }
std::vector<msg::testWindowOpen> samples(std::type_identity<msg::testWindowOpen>) { return {{}}; }
std::vector<msg::switchesGet> samples(std::type_identity<msg::switchesGet>) { return {{}}; }
std::vector<msg::switchSet> samples(std::type_identity<msg::switchSet>) {
  std::vector<msg::switchSet> out;
  // The on flag stays true throughout, since it is the switch names that vary here.
  for (MacSwitch s : allCases<MacSwitch>()) out.push_back({s, true});
  return out;
}
std::vector<msg::switchAllow> samples(std::type_identity<msg::switchAllow>) { return {{MacSwitch::darkMode}}; }
std::vector<msg::macAction> samples(std::type_identity<msg::macAction>) { return {{MacAction::lock}, {MacAction::sleep}}; }
std::vector<msg::shortcutsGet> samples(std::type_identity<msg::shortcutsGet>) { return {{}}; }
std::vector<msg::macStatusGet> samples(std::type_identity<msg::macStatusGet>) { return {{}}; }
std::vector<msg::levelMeterSet> samples(std::type_identity<msg::levelMeterSet>) { return {{true}}; }
std::vector<msg::shortcutRun> samples(std::type_identity<msg::shortcutRun>) {
  return {{"0B5F9E2C-1D3A-4B6C-8E7F-123456789ABC"}};
}
std::vector<msg::keyPress> samples(std::type_identity<msg::keyPress>) {
  // The flags of the second key are the reverse of the first, so each is seen set and clear. Its
  // key text is one character made of two UTF-8 bytes.
  return {{{"q", true, false, false, true}}, {{"\xC3\xA9", false, true, true, false}}};
}
std::vector<msg::appOpen> samples(std::type_identity<msg::appOpen>) { return {{"com.apple.Music"}}; }
// The slashes in the link are written as \/ and must come back plain.
std::vector<msg::linkOpen> samples(std::type_identity<msg::linkOpen>) { return {{"https://example.com/a?b=c"}}; }
std::vector<msg::appsGet> samples(std::type_identity<msg::appsGet>) { return {{}}; }
// Newline, tab and quotes need escaping, and an error there would break the surrounding JSON.
std::vector<msg::report> samples(std::type_identity<msg::report>) { return {{"line 1\nline 2\t\"quoted\""}}; }
std::vector<msg::bench> samples(std::type_identity<msg::bench>) { return {{Player::music}}; }
std::vector<msg::welcome> samples(std::type_identity<msg::welcome>) {
  // Uses the service constant, so the sample follows when the version changes; the golden text
  // below has the number written out.
  return {{"Anna's Mac", "Version 15.1 (Build 24B83)", BrevantoService::version}};
}
std::vector<msg::pong> samples(std::type_identity<msg::pong>) { return {{}}; }
std::vector<msg::audio> samples(std::type_identity<msg::audio>) {
  // One state with empty device lists and absent optionals, one with nearly everything filled in.
  return {{AudioState({}, {}, 0, 0, std::nullopt, false, std::nullopt, false, std::nullopt, "none")}, {fullAudio()}};
}
std::vector<msg::call> samples(std::type_identity<msg::call>) {
  CallState emptyActions;
  // An empty list is not an absent one: it is written as [] and must come back as an engaged
  // optional, unlike the default CallState in the first sample.
  emptyActions.actions = std::vector<CallAction>{};
  return {{CallState{}}, {fullCall()}, {emptyActions}};
}
std::vector<msg::level> samples(std::type_identity<msg::level>) {
  // Covers the bands absent, complete, and with only the last value missing.
  return {{0.25f, true, std::nullopt}, {0.5f, false, SoundBands{0.1f, 0.2f, 0.3f, 0.4f}},
          {1.0f, false, SoundBands{0, 0, 0, std::nullopt}}};
}
std::vector<msg::nowPlaying> samples(std::type_identity<msg::nowPlaying>) {
  return {{std::nullopt}, {fullNowPlaying()}, {bareNowPlaying()}};
}
std::vector<msg::cover> samples(std::type_identity<msg::cover>) {
  // No data, empty data and real bytes are three different messages. The empty case is written as
  // "" and must not collapse into the absent one; the last holds a zero byte, which must not end
  // the data early.
  return {{"t1", std::nullopt}, {"t1", codec::Bytes{}}, {"t2", codec::Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0}}};
}
std::vector<msg::windows> samples(std::type_identity<msg::windows>) { return {{WindowSnapshot{}}, {fullWindows()}}; }
std::vector<msg::icon> samples(std::type_identity<msg::icon>) {
  return {{"com.apple.Safari", std::nullopt}, {"com.apple.Safari", codec::Bytes{0x89, 'P', 'N', 'G'}}};
}
std::vector<msg::switches> samples(std::type_identity<msg::switches>) {
  return {{{}}, {{{MacSwitch::darkMode, true, false}, {MacSwitch::displayOff, false, true}}}};
}
std::vector<msg::shortcuts> samples(std::type_identity<msg::shortcuts>) {
  return {{{{"0B5F9E2C-1D3A-4B6C-8E7F-123456789ABC", "Focus"}}}};
}
std::vector<msg::macStatus> samples(std::type_identity<msg::macStatus>) {
  // Only the two storage figures are assigned; the other members keep their defaults.
  MacStatus bare;
  bare.storageFree = 1;
  bare.storageTotal = 2;
  // The larger figures here do not fit into 32 bits.
  return {{bare}, {{0.87, true, 100000000000, 500000000000, 0.125, 8000000000, 16000000000, 1234.5, 0.0, 2}}};
}
std::vector<msg::apps> samples(std::type_identity<msg::apps>) { return {{{{"Music", "com.apple.Music"}}}}; }
std::vector<msg::done> samples(std::type_identity<msg::done>) {
  // The 64-bit maximum shows whether integers stay integers: through a double it would round up to
  // 2^63 and no longer fit.
  return {{0}, {1234}, {std::numeric_limits<std::int64_t>::max()}, {-1}};
}
std::vector<msg::failure> samples(std::type_identity<msg::failure>) { return {{std::string(kNotARequest)}, {""}}; }

// Calls one lambda per alternative of the variant. The comma fold runs them from left to right, so
// the samples come out in declaration order, grouped by case.
template <std::size_t... I>
std::vector<Message> allSamples(std::index_sequence<I...>) {
  std::vector<Message> out;
  (
      [&] {
        using C = std::variant_alternative_t<I, Message::Variant>;
        auto list = samples(std::type_identity<C>{});
        // An overload that returns nothing would still compile, and its case would go untested;
        // this catches it and names the case.
        EXPECT_FALSE(list.empty()) << C::tag;
        // Moving the payload into the vector builds a Message from it directly, so the case it
        // holds is fixed by the payload's type.
        for (auto& s : list) out.emplace_back(std::move(s));
      }(),
      ...);
  return out;
}

std::vector<Message> allSamples() {
  // The index list is as long as the variant, so a new case is picked up without a change here.
  return allSamples(std::make_index_sequence<std::variant_size_v<Message::Variant>>{});
}

// The case names in declaration order, and those sent by the helper.
constexpr std::array<std::string_view, 58> kCaseNames{
    "hello",        "ping",           "audioGet",       "volumeSet",     "outputMuteSet",  "outputSet",
    "musicSpeakerSet", "musicSpeakerVolumeSet", "musicRepair", "musicSpeakerRevive", "headphonesConnect",
    "micMuteSet",   "callGet",        "callAction",     "nowPlayingGet", "coverGet",       "player",
    "mediaKey",     "watchMusic",     "watchLevels",    "requestAccess", "windowsGet",     "windowPlace",
    "watchWindows", "windowsArrange", "windowsAllow",   "desktopShow",   "iconGet",        "testWindowOpen",
    "switchesGet",  "switchSet",      "switchAllow",    "macAction",     "shortcutsGet",   "macStatusGet",
    "levelMeterSet", "shortcutRun",   "keyPress",       "appOpen",       "linkOpen",       "appsGet",
    "report",       "bench",          "welcome",        "pong",          "audio",          "call",
    "level",        "nowPlaying",     "cover",          "windows",       "icon",           "switches",
    "shortcuts",    "macStatus",      "apps",           "done",          "failure"};
// A case missing from this set is expected to be a request. Direction cannot be told from
// position: "report" is sent by the helper yet declared before "bench", which is a request.
const std::set<std::string_view> kHelperCases{"report", "welcome",   "pong",     "audio",     "call",  "level",
                                              "nowPlaying", "cover", "windows",  "icon",      "switches",
                                              "shortcuts", "macStatus", "apps",  "done",      "failure"};

TEST(Message, CasesInDeclarationOrderWithTheirDirections) {
  // Compared with the number itself, because the loop below only walks kCaseNames and would not
  // notice additional cases at the end.
  EXPECT_EQ(codec::caseNames<Message>().size(), 58u);
  for (std::size_t i = 0; i < kCaseNames.size(); ++i) EXPECT_EQ(codec::caseNames<Message>()[i], kCaseNames[i]) << i;
  std::set<std::string_view> seen;
  for (const Message& m : allSamples()) {
    seen.insert(m.name());
    EXPECT_EQ(m.isRequest(), !kHelperCases.contains(m.name())) << m.name();
    // Ties the name to the variant index as well, so two cases with swapped tags would be found.
    EXPECT_EQ(m.name(), kCaseNames[m.value.index()]);
  }
  // 58 distinct names mean that each case had a sample and that no two cases share a tag.
  EXPECT_EQ(seen.size(), 58u);
}

TEST(Message, EverySampleRoundTrips) {
  std::uint32_t id = 0;
  for (const Message& m : allSamples()) {
    // Ids start at 0 and grow in steps of 977, so zero, small and larger values are all used and
    // neighbouring messages differ in id.
    const Envelope e{id++ * 977u, m};
    const std::string text = encodeEnvelope(e);
    const Envelope back = decodeEnvelope(text);
    EXPECT_EQ(back, e) << text;
    // Encoding the decoded envelope must give the identical text, which also covers what
    // operator== cannot see, such as key order and number spelling.
    EXPECT_EQ(encodeEnvelope(back), text);
    // One key, the case name, whose value is an object; no null anywhere.
    const auto json = nlohmann::json::parse(text);
    // ASSERT, because the next checks dereference begin() and need an entry there.
    ASSERT_EQ(json.at("message").size(), 1u);
    EXPECT_EQ(json.at("message").begin().key(), m.name());
    EXPECT_TRUE(json.at("message").begin()->is_object());
    // Searches the raw text, so it holds only while no sample string contains the word null.
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(Message, GoldenTexts) {
  // Members without a label have the keys _0 and _1 by position, labelled ones their own name.
  // Absent optionals disappear: nowPlaying without a value is {"nowPlaying":{}}. A PlayerCommand
  // nests its own one-key object, as in "_1":{"playPause":{}}.
  const std::pair<Message, const char*> cases[] = {
      {msg::player{Player::music, PlayerCommand::playPause{}}, R"({"player":{"_0":"music","_1":{"playPause":{}}}})"},
      {msg::switchSet{MacSwitch::darkMode, true}, R"({"switchSet":{"_0":"darkMode","on":true}})"},
      {msg::windowPlace{{501, 42}, Placement::leftThird},
       R"({"windowPlace":{"_0":{"pid":501,"windowNumber":42},"_1":"leftThird"}})"},
      {msg::level{0.25f, true, std::nullopt}, R"({"level":{"_0":0.25,"beat":true}})"},
      {msg::nowPlaying{std::nullopt}, R"({"nowPlaying":{}})"},
      {msg::cover{"t1", std::nullopt}, R"({"cover":{"trackID":"t1"}})"},
      {msg::icon{"com.apple.Safari", std::nullopt}, R"({"icon":{"bundleID":"com.apple.Safari"}})"},
      {msg::icon{"x", codec::Bytes{'A'}}, R"({"icon":{"bundleID":"x","png":"QQ=="}})"},
      {msg::volumeSet{0.62f}, R"({"volumeSet":{"_0":0.62}})"},
      {msg::ping{}, R"({"ping":{}})"},
      {msg::welcome{"Mac", "15.1", 3}, R"({"welcome":{"helperName":"Mac","macOS":"15.1","version":3}})"},
      {msg::linkOpen{"https://a.b/c"}, R"({"linkOpen":{"_0":"https:\/\/a.b\/c"}})"},
      {msg::player{Player::spotify, PlayerCommand::seek{42.5}}, R"({"player":{"_0":"spotify","_1":{"seek":{"seconds":42.5}}}})"},
  };
  // encodeMessage gives the bare message; the id and the "message" key are added by
  // encodeEnvelope, as the next two checks show.
  for (const auto& [m, text] : cases) EXPECT_EQ(encodeMessage(m), text);
  EXPECT_EQ(encodeEnvelope({0, msg::level{0.25f, true, std::nullopt}}),
            R"({"id":0,"message":{"level":{"_0":0.25,"beat":true}}})");
  EXPECT_EQ(encodeEnvelope({7, msg::done{1234}}), R"({"id":7,"message":{"done":{"micros":1234}}})");
}

// One table of frames: decoded envelope or failure (with the exact text where it is fixed).
struct FrameCase {
  // The expected id is compared only when a message is expected, and the error text only when none
  // is. A failing row without a text merely has to fail.
  const char* json;
  std::optional<Message> message;  // expected message, none: the frame fails
  std::uint32_t id = 0;
  const char* error = nullptr;  // exact error text, when fixed
};

TEST(Envelope, EdgeCases) {
  const std::string wrap = R"({"id":1,"message":)";
  // The rows move inwards: the id and its range, then the single message key, then payloads. An
  // unknown key beside a known one is ignored, but two known keys are refused. Range rows lie one
  // past the limit, such as 4294967296 for the id and 2147483648 for the pid. An id of 1e1 is the
  // whole number 10 and is accepted. The last row is a complete frame with text after it, which
  // spoils the whole frame.
  const FrameCase cases[] = {
      {R"({"id":7,"message":{"outputSet":{"deviceID":73}}})", msg::outputSet{73}, 7},
      {R"({"message":{"ping":{}},"id":7,"x":null})", msg::ping{}, 7},
      {R"({"id":4294967295,"message":{"ping":{}}})", msg::ping{}, 4294967295u},
      {R"({"id":1e1,"message":{"ping":{}}})", msg::ping{}, 10},
      {R"({"id":-1,"message":{"ping":{}}})", std::nullopt},
      {R"({"id":1.5,"message":{"ping":{}}})", std::nullopt},
      {R"({"id":4294967296,"message":{"ping":{}}})", std::nullopt},
      {R"({"id":null,"message":{"ping":{}}})", std::nullopt},
      {R"({"message":{"ping":{}}})", std::nullopt},
      {R"({"id":1})", std::nullopt},
      {R"({"id":1,"message":null})", std::nullopt},
      {R"([1,{"ping":{}}])", std::nullopt},
      {R"({"id":1,"message":{"ping":{},"extra":{}}})", msg::ping{}, 1},
      {R"({"id":1,"message":{"ping":{"x":1}}})", msg::ping{}, 1},
      {R"({"id":1,"message":{"extra":{}}})", std::nullopt, 0, "Invalid number of keys found, expected one."},
      {R"({"id":1,"message":{}})", std::nullopt, 0, "Invalid number of keys found, expected one."},
      {R"({"id":1,"message":{"ping":{},"pong":{}}})", std::nullopt, 0, "Invalid number of keys found, expected one."},
      {R"({"id":1,"message":{"Ping":{}}})", std::nullopt, 0, "Invalid number of keys found, expected one."},
      {R"({"id":1,"message":{"ping":null}})", std::nullopt},
      {R"({"id":1,"message":{"ping":[]}})", std::nullopt},
      {R"({"id":1,"message":{"ping":true}})", std::nullopt},
      {R"({"id":1,"message":"ping"})", std::nullopt},
      {R"({"id":1,"message":{"volumeSet":{}}})", std::nullopt},
      {R"({"id":1,"message":{"volumeSet":{"_0":null}}})", std::nullopt},
      {R"({"id":1,"message":{"volumeSet":{"_0":1}}})", msg::volumeSet{1.0f}, 1},
      {R"({"id":1,"message":{"volumeSet":{"_0":"0.5"}}})", std::nullopt},
      {R"({"id":1,"message":{"nowPlaying":{}}})", msg::nowPlaying{std::nullopt}, 1},
      {R"({"id":1,"message":{"nowPlaying":{"_0":null}}})", msg::nowPlaying{std::nullopt}, 1},
      {R"({"id":1,"message":{"nowPlaying":{"_0":{}}}})", std::nullopt},
      {R"({"id":1,"message":{"cover":{"trackID":"t","data":null}}})", msg::cover{"t", std::nullopt}, 1},
      {R"({"id":1,"message":{"cover":{"trackID":"t","data":"QQ"}}})", std::nullopt},
      {R"({"id":1,"message":{"switchSet":{"_0":"darkMode","on":true}}})", msg::switchSet{MacSwitch::darkMode, true}, 1},
      {R"({"id":1,"message":{"switchSet":{"_0":"Darkmode","on":true}}})", std::nullopt},
      {R"({"id":1,"message":{"switchSet":{"value":"darkMode","on":true}}})", std::nullopt},
      {R"({"id":1,"message":{"player":{"_0":"music","_1":{"next":{},"other":1}}}})",
       msg::player{Player::music, PlayerCommand::next{}}, 1},
      {R"({"id":1,"message":{"player":{"_0":"music","_1":{"next":{},"previous":{}}}}})", std::nullopt, 0,
       "Invalid number of keys found, expected one."},
      {R"({"id":1,"message":{"done":{"micros":-5}}})", msg::done{-5}, 1},
      {R"({"id":1,"message":{"done":{"micros":9223372036854775808}}})", std::nullopt},
      {R"({"id":1,"message":{"windowPlace":{"_0":{"pid":1,"windowNumber":2},"_1":"Left"}}})", std::nullopt},
      {R"({"id":1,"message":{"windowPlace":{"_0":{"pid":2147483648,"windowNumber":2},"_1":"left"}}})", std::nullopt},
      {R"({"id":1,"message":{"level":{"_0":3.5e38,"beat":true}}})", std::nullopt},
      {R"({"id":1,"message":{"hello":{"deviceID":"A","deviceName":"B"}}} trailing)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = tryDecodeEnvelope(c.json);
    if (c.message) {
      // ASSERT, because the following lines dereference the result.
      ASSERT_TRUE(decoded) << c.json;
      EXPECT_EQ(decoded->id, c.id) << c.json;
      EXPECT_EQ(decoded->message, *c.message) << c.json;
    } else {
      EXPECT_FALSE(decoded) << c.json;
      if (c.error) {
        // tryDecodeEnvelope gives no reason for a failure, so the throwing form decodes the frame
        // again to obtain the text and kind.
        try {
          decodeEnvelope(c.json);
        } catch (const codec::DecodeError& e) {
          EXPECT_EQ(e.text, c.error) << c.json;
          EXPECT_EQ(e.kind, codec::DecodeError::Kind::typeMismatch) << c.json;
        }
      }
    }
  }
  (void)wrap;
}

TEST(Envelope, IdIsReadBeforeMessage) {
  try {
    // Both parts are wrong and "message" comes first in the text, yet the error has to name the
    // id. The reading order is therefore fixed by the codec, not by the sender.
    decodeEnvelope(R"({"message":{"nope":{}},"id":-1})");
    FAIL();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(e.codingPath, "id");
  }
  try {
    // Here the id is fine. The path stops at the object with the two keys, since neither of them
    // has been chosen.
    decodeEnvelope(R"({"id":1,"message":{"ping":{},"pong":{}}})");
    FAIL();
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(e.codingPath, "message");
  }
}

// JSON has no spelling for NaN or infinity, so one such number at any depth tried here must stop
// the whole message.
TEST(Message, NonFiniteValuesAreNeverEncoded) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Starts from complete, encodable samples and spoils one number in each, so a refusal can only
  // come from that number. This one lies inside an optional list.
  AudioState nestedNaN = fullAudio();
  (*nestedNaN.musicSpeakers)[0].volume = nan;
  WindowSnapshot infiniteRect = fullWindows();
  infiniteRect.windows[1].frame.width = std::numeric_limits<double>::infinity();
  CallState nanSince = fullCall();
  nanSince.micSince = std::nan("");
  // The bad number is a direct payload value, a member of an optional record, a list element's
  // field, a rectangle's width, a time or an argument of a nested command.
  const Message cases[] = {msg::volumeSet{nan},
                           msg::level{inf, true, std::nullopt},
                           msg::level{0.5f, true, SoundBands{0, 0, 0, -inf}},
                           msg::audio{nestedNaN},
                           msg::windows{infiniteRect},
                           msg::call{nanSince},
                           msg::player{Player::music, PlayerCommand::seek{std::nan("")}}};
  for (const auto& m : cases) {
    // Both entry points are checked: tryEncode reports the refusal as an empty result,
    // encodeEnvelope as an EncodeError.
    EXPECT_FALSE(tryEncode(Envelope{0, m})) << m.name();
    EXPECT_THROW(encodeEnvelope(Envelope{0, m}), codec::EncodeError) << m.name();
  }
}

// The values are repeated as literals, so an edit to a constant fails here instead of silently
// changing what is sent or announced.
TEST(Message, FixedTextsAndServiceConstants) {
  EXPECT_EQ(kNotARequest, "not a request");
  EXPECT_EQ(kTestWindowGone, "the test window is gone; use windowPlace");
  EXPECT_EQ(BrevantoService::controlType, "_brevanto._tcp");
  EXPECT_EQ(BrevantoService::pairingType, "_brevantopair._tcp");
  EXPECT_EQ(BrevantoService::version, 3);
}

TEST(Message, InvalidUtf8IsReplacedNotRefused) {
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, three bytes long, so this
  // message does not come back equal to what was sent. Samples for the round-trip test must
  // therefore be valid UTF-8.
  const Envelope e{3, msg::failure{"bad \xff title"}};
  const auto text = tryEncode(e);
  // ASSERT, since the text is dereferenced for decoding.
  ASSERT_TRUE(text);
  const auto back = tryDecodeEnvelope(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message.get<msg::failure>()->value, "bad \xEF\xBF\xBD title");
}

}  // namespace
}  // namespace brevanto
