// Control messages between a phone and the helper, and the envelope that carries one per frame.
//
// A Message is a closed variant of 58 cases (namespace msg), in declaration order. Each case
// struct carries its JSON key (`tag`), its direction and its field table. Unlabelled payload
// values travel under "_0"/"_1" (position among all payload values); in C++ a single unlabelled
// value is the member `value`; `player` has `which`/`command`, `windowPlace` `window`/`placement`.
//
//   Envelope e{7, msg::done{1234}};
//   std::string text = encodeEnvelope(e);                       // {"id":7,"message":{"done":{"micros":1234}}}
//   if (auto in = tryDecodeEnvelope(text)) {
//     if (auto* set = in->message.get<msg::volumeSet>()) use(set->value);
//   }
#pragma once

#include "wire/AudioState.h"
#include "wire/CallState.h"
#include "wire/Codec.h"
#include "wire/MacControl.h"
#include "wire/NowPlaying.h"
#include "wire/Placement.h"
#include "wire/WindowSnapshot.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brevanto {

// Phone to helper (request) or helper to phone.
enum class Direction { request, helper };

namespace msg {

// #1
struct hello {
  // The tag is both the JSON key that selects the case and the text Message::name() returns. It
  // views a string literal, so a view handed out by name() stays valid after the message is gone.
  static constexpr std::string_view tag = "hello";
  // The direction belongs to the type and not to a value, and being constexpr it can be counted at
  // compile time in Message.cpp. isRequest() reads the same constant.
  static constexpr Direction direction = Direction::request;
  // hello is the first alternative of Message::Variant, so a default-built Variant is a hello with
  // both texts empty. TextCodec<Envelope>::blank() starts from exactly that value.
  std::string deviceID;
  std::string deviceName;
  // Each entry ties a JSON key to a member pointer. The key text is the wire contract, so a C++
  // member can be renamed as long as its key stays. A member left out of the table would still
  // count in operator== but would not travel.
  static constexpr auto fields() { return std::tuple{codec::field("deviceID", &hello::deviceID), codec::field("deviceName", &hello::deviceName)}; }
  // Message::operator== depends on this: std::variant compares two values of the same case with
  // that case's own ==, so a case without one would stop Message.cpp from compiling.
  bool operator==(const hello&) const = default;
};
// #2
struct ping {
  static constexpr std::string_view tag = "ping";
  static constexpr Direction direction = Direction::request;
  // An empty tuple is the field table of a case without payload, where the tag alone carries the
  // meaning. Keeping fields() gives ping the same static interface as the cases that do have
  // members.
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const ping&) const = default;
};
// #3
struct audioGet {
  static constexpr std::string_view tag = "audioGet";
  static constexpr Direction direction = Direction::request;
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const audioGet&) const = default;
};
// #4
struct volumeSet {
  static constexpr std::string_view tag = "volumeSet";
  static constexpr Direction direction = Direction::request;
  // A NaN or infinite value costs the whole frame, not just this field: encodeEnvelope throws and
  // tryEncode returns none.
  float value = 0;
  // The payload has no label, so its key is its position: volumeSet{0.5f} travels as
  // {"volumeSet":{"_0":0.5}}.
  static constexpr auto fields() { return std::tuple{codec::field("_0", &volumeSet::value)}; }
  bool operator==(const volumeSet&) const = default;
};
// #5
struct outputMuteSet {
  static constexpr std::string_view tag = "outputMuteSet";
  static constexpr Direction direction = Direction::request;
  bool value = false;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &outputMuteSet::value)}; }
  bool operator==(const outputMuteSet&) const = default;
};
// #6
struct outputSet {
  static constexpr std::string_view tag = "outputSet";
  static constexpr Direction direction = Direction::request;
  // A 32-bit number here, while hello::deviceID is text under the same JSON key. The key alone
  // does not fix the type; the enclosing tag does.
  std::uint32_t deviceID = 0;
  static constexpr auto fields() { return std::tuple{codec::field("deviceID", &outputSet::deviceID)}; }
  bool operator==(const outputSet&) const = default;
};
// #7
struct musicSpeakerSet {
  static constexpr std::string_view tag = "musicSpeakerSet";
  static constexpr Direction direction = Direction::request;
  std::string name;
  bool on = false;
  // Both values are labelled, so no positional key appears: musicSpeakerSet{"Desk", true} travels
  // as {"musicSpeakerSet":{"name":"Desk","on":true}}.
  static constexpr auto fields() { return std::tuple{codec::field("name", &musicSpeakerSet::name), codec::field("on", &musicSpeakerSet::on)}; }
  bool operator==(const musicSpeakerSet&) const = default;
};
// #8
struct musicSpeakerVolumeSet {
  static constexpr std::string_view tag = "musicSpeakerVolumeSet";
  static constexpr Direction direction = Direction::request;
  std::string name;
  float volume = 0;
  static constexpr auto fields() { return std::tuple{codec::field("name", &musicSpeakerVolumeSet::name), codec::field("volume", &musicSpeakerVolumeSet::volume)}; }
  // Floats are compared exactly: two volumes one rounding step apart make the messages unequal,
  // and a NaN volume makes a message unequal even to its own copy.
  bool operator==(const musicSpeakerVolumeSet&) const = default;
};
// #9
struct musicRepair {
  static constexpr std::string_view tag = "musicRepair";
  static constexpr Direction direction = Direction::request;
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const musicRepair&) const = default;
};
// #10
struct musicSpeakerRevive {
  static constexpr std::string_view tag = "musicSpeakerRevive";
  static constexpr Direction direction = Direction::request;
  std::string name;
  static constexpr auto fields() { return std::tuple{codec::field("name", &musicSpeakerRevive::name)}; }
  bool operator==(const musicSpeakerRevive&) const = default;
};
// #11
struct headphonesConnect {
  static constexpr std::string_view tag = "headphonesConnect";
  static constexpr Direction direction = Direction::request;
  std::string address;
  static constexpr auto fields() { return std::tuple{codec::field("address", &headphonesConnect::address)}; }
  bool operator==(const headphonesConnect&) const = default;
};
// #12
struct micMuteSet {
  static constexpr std::string_view tag = "micMuteSet";
  static constexpr Direction direction = Direction::request;
  bool value = false;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &micMuteSet::value)}; }
  bool operator==(const micMuteSet&) const = default;
};
// #13
struct callGet {
  static constexpr std::string_view tag = "callGet";
  static constexpr Direction direction = Direction::request;
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const callGet&) const = default;
};
// #14
struct callAction {
  static constexpr std::string_view tag = "callAction";
  static constexpr Direction direction = Direction::request;
  // The default is a real action, not a neutral value: callAction{} already means toggleMute, so
  // set the value explicitly.
  CallAction value = CallAction::toggleMute;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &callAction::value)}; }
  bool operator==(const callAction&) const = default;
};
// #15
struct nowPlayingGet {
  static constexpr std::string_view tag = "nowPlayingGet";
  static constexpr Direction direction = Direction::request;
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const nowPlayingGet&) const = default;
};
// #16
struct coverGet {
  static constexpr std::string_view tag = "coverGet";
  static constexpr Direction direction = Direction::request;
  // msg::cover carries a trackID under the same key and with the same type, so cover data can be
  // matched to the track that was asked for.
  std::string trackID;
  static constexpr auto fields() { return std::tuple{codec::field("trackID", &coverGet::trackID)}; }
  bool operator==(const coverGet&) const = default;
};
// #17
struct player {
  static constexpr std::string_view tag = "player";
  static constexpr Direction direction = Direction::request;
  Player which = Player::music;
  // There is no initializer here, so player{} takes its command from PlayerCommand's own defaults.
  PlayerCommand command;
  // The key texts decide the meaning, with which as "_0" and command as "_1". Exchanging the two
  // texts would still compile but would change the wire form, and the other side would read each
  // value as the wrong type.
  static constexpr auto fields() { return std::tuple{codec::field("_0", &player::which), codec::field("_1", &player::command)}; }
  bool operator==(const player&) const = default;
};
// #18
struct mediaKey {
  static constexpr std::string_view tag = "mediaKey";
  static constexpr Direction direction = Direction::request;
  MediaKey value = MediaKey::playPause;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &mediaKey::value)}; }
  bool operator==(const mediaKey&) const = default;
};
// #19
struct watchMusic {
  static constexpr std::string_view tag = "watchMusic";
  static constexpr Direction direction = Direction::request;
  bool value = false;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &watchMusic::value)}; }
  bool operator==(const watchMusic&) const = default;
};
// #20
struct watchLevels {
  static constexpr std::string_view tag = "watchLevels";
  static constexpr Direction direction = Direction::request;
  bool value = false;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &watchLevels::value)}; }
  bool operator==(const watchLevels&) const = default;
};
// #21
struct requestAccess {
  static constexpr std::string_view tag = "requestAccess";
  static constexpr Direction direction = Direction::request;
  Player value = Player::music;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &requestAccess::value)}; }
  bool operator==(const requestAccess&) const = default;
};
// #22
struct windowsGet {
  static constexpr std::string_view tag = "windowsGet";
  static constexpr Direction direction = Direction::request;
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const windowsGet&) const = default;
};
// #23
struct windowPlace {
  static constexpr std::string_view tag = "windowPlace";
  static constexpr Direction direction = Direction::request;
  WindowKey window;
  Placement placement = Placement::left;
  // Numbered over the whole payload as in player: the window is "_0" and its placement "_1".
  static constexpr auto fields() { return std::tuple{codec::field("_0", &windowPlace::window), codec::field("_1", &windowPlace::placement)}; }
  bool operator==(const windowPlace&) const = default;
};
// #24
struct watchWindows {
  static constexpr std::string_view tag = "watchWindows";
  static constexpr Direction direction = Direction::request;
  bool value = false;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &watchWindows::value)}; }
  bool operator==(const watchWindows&) const = default;
};
// #25
struct windowsArrange {
  static constexpr std::string_view tag = "windowsArrange";
  static constexpr Direction direction = Direction::request;
  std::vector<ArrangedWindow> value;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &windowsArrange::value)}; }
  // Vector comparison depends on order, so the same entries in another sequence make two messages
  // unequal.
  bool operator==(const windowsArrange&) const = default;
};
// #26
struct windowsAllow {
  static constexpr std::string_view tag = "windowsAllow";
  static constexpr Direction direction = Direction::request;
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const windowsAllow&) const = default;
};
// #27
struct desktopShow {
  static constexpr std::string_view tag = "desktopShow";
  static constexpr Direction direction = Direction::request;
  bool value = false;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &desktopShow::value)}; }
  bool operator==(const desktopShow&) const = default;
};
// #28
struct iconGet {
  static constexpr std::string_view tag = "iconGet";
  static constexpr Direction direction = Direction::request;
  // The icon case repeats this key with the same type, so the image it brings can be assigned to
  // the right app without relying on arrival order.
  std::string bundleID;
  static constexpr auto fields() { return std::tuple{codec::field("bundleID", &iconGet::bundleID)}; }
  bool operator==(const iconGet&) const = default;
};
// #29
struct testWindowOpen {
  static constexpr std::string_view tag = "testWindowOpen";
  static constexpr Direction direction = Direction::request;
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const testWindowOpen&) const = default;
};
// #30
struct switchesGet {
  static constexpr std::string_view tag = "switchesGet";
  static constexpr Direction direction = Direction::request;
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const switchesGet&) const = default;
};
// #31
struct switchSet {
  static constexpr std::string_view tag = "switchSet";
  static constexpr Direction direction = Direction::request;
  MacSwitch value = MacSwitch::darkMode;
  // The wanted state is sent, not a request to flip it, so the same message sent twice asks for
  // the same state both times.
  bool on = false;
  // A labelled value keeps its label next to an unlabelled one: switchSet{MacSwitch::darkMode,
  // true} travels as {"switchSet":{"_0":"darkMode","on":true}}. If `on` lost its label, it would
  // become "_1", because positions count all payload values.
  static constexpr auto fields() { return std::tuple{codec::field("_0", &switchSet::value), codec::field("on", &switchSet::on)}; }
  bool operator==(const switchSet&) const = default;
};
// #32
struct switchAllow {
  static constexpr std::string_view tag = "switchAllow";
  static constexpr Direction direction = Direction::request;
  MacSwitch value = MacSwitch::darkMode;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &switchAllow::value)}; }
  bool operator==(const switchAllow&) const = default;
};
// #33
struct macAction {
  static constexpr std::string_view tag = "macAction";
  static constexpr Direction direction = Direction::request;
  // lock is the default, so a case built without a value asks for lock and not for nothing.
  MacAction value = MacAction::lock;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &macAction::value)}; }
  bool operator==(const macAction&) const = default;
};
// #34
struct shortcutsGet {
  static constexpr std::string_view tag = "shortcutsGet";
  static constexpr Direction direction = Direction::request;
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const shortcutsGet&) const = default;
};
// #35
struct macStatusGet {
  static constexpr std::string_view tag = "macStatusGet";
  static constexpr Direction direction = Direction::request;
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const macStatusGet&) const = default;
};
// #36
struct levelMeterSet {
  static constexpr std::string_view tag = "levelMeterSet";
  static constexpr Direction direction = Direction::request;
  bool value = false;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &levelMeterSet::value)}; }
  bool operator==(const levelMeterSet&) const = default;
};
// #37
struct shortcutRun {
  static constexpr std::string_view tag = "shortcutRun";
  static constexpr Direction direction = Direction::request;
  // Corresponds to MacShortcut::id, which is that record's identity. The shortcut's name is not
  // part of the request.
  std::string id;
  static constexpr auto fields() { return std::tuple{codec::field("id", &shortcutRun::id)}; }
  bool operator==(const shortcutRun&) const = default;
};
// #38
struct keyPress {
  static constexpr std::string_view tag = "keyPress";
  static constexpr Direction direction = Direction::request;
  // The whole combination nests under the one key "_0". For example, keyPress{{"left", true}}
  // holds key "left" with control set, as control is the first flag after the key, and its label()
  // is "⌃←".
  KeyCombo value;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &keyPress::value)}; }
  bool operator==(const keyPress&) const = default;
};
// #39
struct appOpen {
  static constexpr std::string_view tag = "appOpen";
  static constexpr Direction direction = Direction::request;
  // Corresponds to MacApp::bundleID, the identity of an app record, and not to its name.
  std::string bundleID;
  static constexpr auto fields() { return std::tuple{codec::field("bundleID", &appOpen::bundleID)}; }
  bool operator==(const appOpen&) const = default;
};
// #40
struct linkOpen {
  static constexpr std::string_view tag = "linkOpen";
  static constexpr Direction direction = Direction::request;
  std::string value;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &linkOpen::value)}; }
  bool operator==(const linkOpen&) const = default;
};
// #41
struct appsGet {
  static constexpr std::string_view tag = "appsGet";
  static constexpr Direction direction = Direction::request;
  static constexpr auto fields() { return std::tuple<>{}; }
  bool operator==(const appsGet&) const = default;
};
// #42
struct report {
  static constexpr std::string_view tag = "report";
  // A helper case among the requests, so a case's place in the list does not tell its direction.
  // Code that needs the direction has to read this constant or call isRequest().
  static constexpr Direction direction = Direction::helper;
  std::string value;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &report::value)}; }
  bool operator==(const report&) const = default;
};
// #43
struct bench {
  static constexpr std::string_view tag = "bench";
  // This is the last request in the list. The 15 cases after it all come from the helper; with
  // report that makes 16, and 42 + 16 gives the 58 asserted below.
  static constexpr Direction direction = Direction::request;
  Player value = Player::music;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &bench::value)}; }
  bool operator==(const bench&) const = default;
};
// #44
struct welcome {
  static constexpr std::string_view tag = "welcome";
  static constexpr Direction direction = Direction::helper;
  std::string helperName;
  std::string macOS;
  std::int64_t version = 0;
  static constexpr auto fields() { return std::tuple{codec::field("helperName", &welcome::helperName), codec::field("macOS", &welcome::macOS), codec::field("version", &welcome::version)}; }
  bool operator==(const welcome&) const = default;
};
// #45
struct pong {
  static constexpr std::string_view tag = "pong";
  static constexpr Direction direction = Direction::helper;
  static constexpr auto fields() { return std::tuple<>{}; }
  // ping and pong both have no members, yet they are separate alternatives, so a Message holding
  // one never equals a Message holding the other.
  bool operator==(const pong&) const = default;
};
// #46
struct audio {
  static constexpr std::string_view tag = "audio";
  static constexpr Direction direction = Direction::helper;
  AudioState value;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &audio::value)}; }
  bool operator==(const audio&) const = default;
};
// #47
struct call {
  static constexpr std::string_view tag = "call";
  static constexpr Direction direction = Direction::helper;
  CallState value;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &call::value)}; }
  bool operator==(const call&) const = default;
};
// #48
struct level {
  static constexpr std::string_view tag = "level";
  static constexpr Direction direction = Direction::helper;
  float value = 0;
  bool beat = false;
  // Starts out empty, which is a different value from a SoundBands filled with zeros. Test it
  // before reading the bands.
  std::optional<SoundBands> bands;
  // Only the first value is unlabelled, so the keys are "_0", "beat" and "bands".
  static constexpr auto fields() { return std::tuple{codec::field("_0", &level::value), codec::field("beat", &level::beat), codec::field("bands", &level::bands)}; }
  bool operator==(const level&) const = default;
};
// #49
struct nowPlaying {
  static constexpr std::string_view tag = "nowPlaying";
  static constexpr Direction direction = Direction::helper;
  // The payload itself is optional: nowPlaying{} is a complete message saying that there is no
  // NowPlaying value, so a receiver must test it before use.
  std::optional<NowPlaying> value;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &nowPlaying::value)}; }
  bool operator==(const nowPlaying&) const = default;
};
// #50
struct cover {
  static constexpr std::string_view tag = "cover";
  static constexpr Direction direction = Direction::helper;
  std::string trackID;
  // No data and data of zero length are different values and compare unequal. Test whether the
  // optional holds a value, not only the size of the bytes.
  std::optional<codec::Bytes> data;
  static constexpr auto fields() { return std::tuple{codec::field("trackID", &cover::trackID), codec::field("data", &cover::data)}; }
  bool operator==(const cover&) const = default;
};
// #51
struct windows {
  static constexpr std::string_view tag = "windows";
  static constexpr Direction direction = Direction::helper;
  WindowSnapshot value;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &windows::value)}; }
  bool operator==(const windows&) const = default;
};
// #52
struct icon {
  static constexpr std::string_view tag = "icon";
  static constexpr Direction direction = Direction::helper;
  std::string bundleID;
  // Absent and empty are distinct here in the same way as in cover::data.
  std::optional<codec::Bytes> png;
  static constexpr auto fields() { return std::tuple{codec::field("bundleID", &icon::bundleID), codec::field("png", &icon::png)}; }
  bool operator==(const icon&) const = default;
};
// #53
struct switches {
  static constexpr std::string_view tag = "switches";
  static constexpr Direction direction = Direction::helper;
  // Each entry carries its own MacSwitch id, so a reader can look a switch up by id and need not
  // rely on its position in the list.
  std::vector<SwitchState> value;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &switches::value)}; }
  bool operator==(const switches&) const = default;
};
// #54
struct shortcuts {
  static constexpr std::string_view tag = "shortcuts";
  static constexpr Direction direction = Direction::helper;
  // Each entry pairs an id with a name; the id is the part that goes back in shortcutRun.
  std::vector<MacShortcut> value;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &shortcuts::value)}; }
  bool operator==(const shortcuts&) const = default;
};
// #55
struct macStatus {
  static constexpr std::string_view tag = "macStatus";
  static constexpr Direction direction = Direction::helper;
  // The doubles inside MacStatus must be finite as well: a single NaN in cpu or netIn makes the
  // entire status impossible to encode. A reading that is not available belongs in the empty
  // optional.
  MacStatus value;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &macStatus::value)}; }
  bool operator==(const macStatus&) const = default;
};
// #56
struct apps {
  static constexpr std::string_view tag = "apps";
  static constexpr Direction direction = Direction::helper;
  std::vector<MacApp> value;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &apps::value)}; }
  bool operator==(const apps&) const = default;
};
// #57
struct done {
  static constexpr std::string_view tag = "done";
  static constexpr Direction direction = Direction::helper;
  std::int64_t micros = 0;
  // A single value can still be labelled: the key is "micros" and not "_0". Compare failure, whose
  // single text has no label and does travel under "_0".
  static constexpr auto fields() { return std::tuple{codec::field("micros", &done::micros)}; }
  bool operator==(const done&) const = default;
};
// #58
struct failure {
  static constexpr std::string_view tag = "failure";
  static constexpr Direction direction = Direction::helper;
  // The message owns its text. Building one from a constant such as kNotARequest takes an explicit
  // std::string(kNotARequest), because a string_view does not convert to std::string implicitly.
  std::string value;
  static constexpr auto fields() { return std::tuple{codec::field("_0", &failure::value)}; }
  bool operator==(const failure&) const = default;
};

}  // namespace msg

// Holds one case at a time in a variant and adds the queries that do not need to know which one.
// There is no default constructor, so a case must be supplied when a Message is built. The usual
// path is to construct it from a case struct, pass it in an Envelope, and on the receiving side
// pick the case with get() or visit the value.
class Message {
 public:
  using Variant = std::variant<
    msg::hello,
    msg::ping,
    msg::audioGet,
    msg::volumeSet,
    msg::outputMuteSet,
    msg::outputSet,
    msg::musicSpeakerSet,
    msg::musicSpeakerVolumeSet,
    msg::musicRepair,
    msg::musicSpeakerRevive,
    msg::headphonesConnect,
    msg::micMuteSet,
    msg::callGet,
    msg::callAction,
    msg::nowPlayingGet,
    msg::coverGet,
    msg::player,
    msg::mediaKey,
    msg::watchMusic,
    msg::watchLevels,
    msg::requestAccess,
    msg::windowsGet,
    msg::windowPlace,
    msg::watchWindows,
    msg::windowsArrange,
    msg::windowsAllow,
    msg::desktopShow,
    msg::iconGet,
    msg::testWindowOpen,
    msg::switchesGet,
    msg::switchSet,
    msg::switchAllow,
    msg::macAction,
    msg::shortcutsGet,
    msg::macStatusGet,
    msg::levelMeterSet,
    msg::shortcutRun,
    msg::keyPress,
    msg::appOpen,
    msg::linkOpen,
    msg::appsGet,
    msg::report,
    msg::bench,
    msg::welcome,
    msg::pong,
    msg::audio,
    msg::call,
    msg::level,
    msg::nowPlaying,
    msg::cover,
    msg::windows,
    msg::icon,
    msg::switches,
    msg::shortcuts,
    msg::macStatus,
    msg::apps,
    msg::done,
    msg::failure>;

  // Not explicit, so a ready Variant converts to a Message. The argument is taken by value and
  // then moved into place, so passing an rvalue makes no copy of the payload.
  Message(Variant v);
  // Lets a case struct stand where a Message is expected, as in Envelope{7, msg::done{1234}}. The
  // constraint removes this overload for types the variant cannot be built from, so the mismatch
  // shows at the call and not inside the body. A Variant itself is excluded and goes to the
  // constructor above.
  template <class Case>
    requires std::is_constructible_v<Variant, Case> && (!std::is_same_v<std::decay_t<Case>, Variant>)
  Message(Case c) : value(std::move(c)) {}
  // Copying, moving, destroying and comparing visit all 58 cases: defined once in Message.cpp
  // rather than instantiated in every file that passes a Message around.
  Message(const Message&);
  // The source keeps its case but with a moved-from payload, so name() still gives the same answer
  // while its texts and lists should not be relied on. Being noexcept also lets std::vector move
  // messages when it grows instead of copying them.
  Message(Message&&) noexcept;
  Message& operator=(const Message&);
  // Declared noexcept, so an exception escaping a case's move would end the program. The assertion
  // in Message.cpp stops the build if a case with a throwing move is added.
  Message& operator=(Message&&) noexcept;
  // A user-declared destructor suppresses the implicit move operations, so the moves above have to
  // be declared as well; without them, moving a Message would fall back to copying.
  ~Message();

  // The case name, as on the wire ("volumeSet").
  std::string_view name() const;
  // From the case's declared direction: true for the 42 phone-to-helper cases.
  bool isRequest() const;

  // Case must be one of the listed alternatives; any other type is a compile error and not a false
  // result.
  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }
  // Returns null when another case is held: for a Message built from msg::done{1234},
  // get<msg::volumeSet>() is null and get<msg::done>()->micros is 1234. The pointer refers into
  // this Message, so it must not be used after the Message is destroyed or given another case.
  template <class Case>
  const Case* get() const {
    return std::get_if<Case>(&value);
  }

  // Equal means the same case and equal payloads; messages with different cases are unequal
  // whatever they carry.
  bool operator==(const Message&) const;

  // Public, so callers can run std::visit on it directly when they need to handle every case.
  Variant value;
};

// Fails the build when a case is added or removed without updating the count. A new request case
// also changes the 42 asserted in Message.cpp, while a new helper case changes only this number.
static_assert(std::variant_size_v<Message::Variant> == 58);

// Pairs a message with the number that links a reply to its request. It stays an aggregate, built
// as Envelope{id, message}, and it has no fields() table, which is why its codecs are written by
// hand below.
struct Envelope {
  std::uint32_t id = 0;  // request id, echoed in the reply; 0 for pushes
  // Message has no default constructor, so Envelope{} does not compile; the message must always be
  // given.
  Message message;
  bool operator==(const Envelope&) const = default;
};

// Fixed failure texts of the dispatcher.
inline constexpr std::string_view kNotARequest = "not a request";
// The text names a request by its tag, so it has to change along with msg::windowPlace if that tag
// ever does.
inline constexpr std::string_view kTestWindowGone = "the test window is gone; use windowPlace";

// The transport's shared encoder: compact JSON, '/' escaped; throws codec::EncodeError when a
// Float or Double anywhere is NaN or infinite (the sender then sends nothing). Any thread.
std::string encodeEnvelope(const Envelope& envelope);
// Non-throwing form: none when the envelope cannot be encoded.
std::optional<std::string> tryEncode(const Envelope& envelope) noexcept;
// Throws codec::DecodeError with its kind, coding path and text.
Envelope decodeEnvelope(std::string_view json);
// Non-throwing form for receivers: none for any undecodable frame.
std::optional<Envelope> tryDecodeEnvelope(std::string_view json) noexcept;

// A message alone, without envelope.
std::string encodeMessage(const Message& message);
// Expects the bare message object, such as {"done":{"micros":1234}}, and not the envelope around
// it. It throws on bad input; there is no non-throwing form for a bare message here.
Message decodeMessage(std::string_view json);

}  // namespace brevanto

namespace brevanto::codec {
// The specialization is declared in the header so that it is visible wherever an Envelope is
// encoded or decoded. If a file used the codec before seeing it, the general template would be
// chosen there and the program would be ill-formed.
template <>
struct Codec<Envelope> {
  static void write(JsonWriter& w, const Envelope& e);
  // p is the path of the envelope itself. The reader extends it with "id" or "message", so an
  // error names the member where decoding failed.
  static Envelope read(JsonValue j, const CodingPath& p);
};
namespace detail {
// Reads straight from the text in one forward pass, without looking members up by name. It reports
// trouble through its return value and gives no reason or path.
template <>
struct TextCodec<Envelope> {
  // On false, out may be partly filled: with a good id 7 and a bad message, out.id is already 7.
  // Use out only after a true result.
  static bool read(TextReader& r, Envelope& out);
  // Supplies the object that read() fills in, which is needed because an Envelope cannot be
  // default-constructed.
  static Envelope blank();
};
}  // namespace detail
}  // namespace brevanto::codec
