/*
 * Checks the demo helper's answer to each message case, then the details of audio, call, switches,
 * lists and Mac status. A table maps a request's case name to its reply, failure text and pushes,
 * and each request in it runs against a new harness. The later tests send several requests to one
 * harness to show which state they share, such as the microphone mute seen by both call and audio.
 * Encoding is part of the contract, so replies and pushes are also turned into envelopes.
 */
#include "DemoFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace brevanto {
namespace {

using fixtures::DemoHarness;
using fixtures::everyCase;
using fixtures::doneReply;
using fixtures::failureReply;


// The push list is compared whole and in order, so an empty one states that the request pushes
// nothing.
struct Expected {
  std::string reply;              // the reply's case name
  std::string failure;            // its text, for failure
  std::vector<std::string> push;  // the pushes' case names
};

const std::map<std::string, Expected>& expectedReplies() {
  const Expected done{"done", "", {}};
  const Expected notInDemo{"failure", "not in the demo", {}};
  // Being static, the table is filled once and outlives the call, so the returned reference stays
  // valid. Cases that are themselves answers, such as welcome or pong, are refused when sent as
  // requests.
  static const std::map<std::string, Expected> table{
      {"hello", {"welcome", "", {}}},
      {"ping", {"pong", "", {}}},
      {"audioGet", {"audio", "", {}}},
      {"volumeSet", done},
      {"outputMuteSet", done},
      {"outputSet", done},
      {"musicSpeakerSet", notInDemo},
      {"musicSpeakerVolumeSet", notInDemo},
      {"musicRepair", notInDemo},
      {"musicSpeakerRevive", notInDemo},
      {"headphonesConnect", notInDemo},
      {"micMuteSet", done},
      {"callGet", {"call", "", {}}},
      {"callAction", {"done", "", {"call"}}},
      {"nowPlayingGet", {"nowPlaying", "", {}}},
      {"coverGet", {"cover", "", {}}},
      {"player", done},
      {"mediaKey", done},
      {"watchMusic", done},
      {"watchLevels", done},
      {"requestAccess", done},
      {"windowsGet", {"windows", "", {}}},
      {"windowPlace", {"done", "", {"windows"}}},
      {"watchWindows", done},
      {"windowsArrange", {"done", "", {"windows"}}},
      {"windowsAllow", done},
      {"desktopShow", {"done", "", {"windows"}}},
      {"iconGet", {"icon", "", {}}},
      {"testWindowOpen", notInDemo},
      {"switchesGet", {"switches", "", {}}},
      {"switchSet", {"done", "", {"switches"}}},
      {"switchAllow", done},
      {"macAction", done},
      {"shortcutsGet", {"shortcuts", "", {}}},
      {"macStatusGet", {"macStatus", "", {}}},
      {"levelMeterSet", done},
      {"shortcutRun", done},
      {"keyPress", done},
      {"appOpen", done},
      {"linkOpen", done},
      {"appsGet", {"apps", "", {}}},
      {"report", done},  // a helper case, yet accepted
      {"bench", notInDemo},
      {"welcome", notInDemo},
      {"pong", notInDemo},
      {"audio", notInDemo},
      {"call", notInDemo},
      {"level", notInDemo},
      {"nowPlaying", notInDemo},
      {"cover", notInDemo},
      {"windows", notInDemo},
      {"icon", notInDemo},
      {"switches", notInDemo},
      {"shortcuts", notInDemo},
      {"macStatus", notInDemo},
      {"apps", notInDemo},
      {"done", notInDemo},
      {"failure", notInDemo},
  };
  return table;
}

TEST(DemoReplies, EveryCaseGetsItsReplyAndPushes) {
  const auto all = everyCase();
  // Both counts are fixed so that a new message case fails here until it has a row. A map drops
  // repeated keys, so a row entered twice would show up as a missing one.
  ASSERT_EQ(all.size(), 58u);
  ASSERT_EQ(expectedReplies().size(), 58u);
  for (const Message& request : all) {
    const std::string name(request.name());
    SCOPED_TRACE(name);
    auto expected = expectedReplies().find(name);
    ASSERT_NE(expected, expectedReplies().end());

    // A new harness for each request keeps the state and pushes of one case out of the next.
    DemoHarness h;
    h.demo->start();
    const Message reply = h.ask(request);
    EXPECT_EQ(reply.name(), expected->second.reply);
    if (auto* f = reply.get<msg::failure>()) {
      EXPECT_EQ(f->value, expected->second.failure);
    }
    if (auto* d = reply.get<msg::done>()) {
      EXPECT_EQ(d->micros, 0);
    }

    std::vector<std::string> pushed;
    for (const auto& p : h.pushes) pushed.emplace_back(p.name());
    EXPECT_EQ(pushed, expected->second.push);

    // Replies and pushes travel as JSON, so each must encode.
    EXPECT_NO_THROW(encodeEnvelope(Envelope{9, reply}));
    for (const auto& p : h.pushes) EXPECT_NO_THROW(encodeEnvelope(Envelope{0, p}));
  }
}

// The reply carries nothing from the request's id or name, and it comes without start() having
// been called.
TEST(DemoReplies, HelloIsWelcomedAsTheDemo) {
  DemoHarness h;
  EXPECT_EQ(h.ask(msg::hello{"phone-1", "Ada's phone"}), Message(msg::welcome{"Demo", "Demo", 3}));
}

TEST(DemoReplies, CoverAndIconEchoTheirIdWithoutData) {
  DemoHarness h;
  EXPECT_EQ(h.ask(msg::coverGet{"demo-3"}), Message(msg::cover{"demo-3", std::nullopt}));
  EXPECT_EQ(h.ask(msg::iconGet{"com.zentrovia.quelo"}), Message(msg::icon{"com.zentrovia.quelo", std::nullopt}));
}

TEST(DemoReplies, StartingAudioPicture) {
  DemoHarness h;
  const AudioState a = h.audio();
  ASSERT_EQ(a.outputs.size(), 3u);
  // The id is the list position plus one, while the text id uses the position itself: the first
  // output is 1 and "demo-out-0". The input's 100 lies outside the output ids.
  EXPECT_EQ(a.outputs[0], (AudioDevice{1, "MacBook Pro Speakers", "demo-out-0", "bltn"}));
  EXPECT_EQ(a.outputs[2], (AudioDevice{3, "Living Room TV", "demo-out-2", "hdmi"}));
  ASSERT_EQ(a.inputs.size(), 1u);
  EXPECT_EQ(a.inputs[0], (AudioDevice{100, "MacBook Pro Microphone", "demo-in", "bltn"}));
  EXPECT_EQ(a.defaultOutput, 1u);
  EXPECT_EQ(a.defaultInput, 100u);
  // The suffix matters: 0.62 as a double is not equal to 0.62 rounded to float.
  EXPECT_EQ(a.volume, 0.62f);
  EXPECT_TRUE(a.volumeSettable);
  EXPECT_EQ(a.outputMuted, false);
  EXPECT_TRUE(a.outputMuteSettable);
  EXPECT_EQ(a.micMuted, false);
  EXPECT_EQ(a.micMuteMethod, "mute");
  EXPECT_FALSE(a.musicAirPlay || a.levelMeter || a.musicSpeakers || a.headphones);
}

TEST(DemoReplies, VolumeIsClampedAndUnmutesAboveZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float sent;
    bool mutedBefore;
    float stored;
    bool mutedAfter;
  };
  // Finite values are limited to 0 to 1, but NaN and both infinities are stored as 0, so inf does
  // not become full volume. Unmuting follows the stored value: 1.5 is stored as 1 and unmutes,
  // while -0.2 and inf end at 0 and leave the mute as it was.
  const Case cases[] = {
      {1.5f, true, 1.0f, false}, {-0.2f, true, 0.0f, true},   {-0.2f, false, 0.0f, false},
      {0.3f, true, 0.3f, false}, {0.0f, true, 0.0f, true},    {nan, false, 0.0f, false},
      {nan, true, 0.0f, true},   {inf, true, 0.0f, true},     {-inf, false, 0.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sent) + (c.mutedBefore ? " muted" : ""));
    DemoHarness h;
    EXPECT_EQ(h.ask(msg::outputMuteSet{c.mutedBefore}), doneReply());
    EXPECT_EQ(h.ask(msg::volumeSet{c.sent}), doneReply());
    const AudioState a = h.audio();
    EXPECT_EQ(a.volume, c.stored);
    EXPECT_EQ(a.outputMuted, c.mutedAfter);
    EXPECT_NO_THROW(encodeEnvelope(Envelope{1, msg::audio{a}}));
  }
}

TEST(DemoReplies, OutputMustExist) {
  DemoHarness h;
  // 0 and 4 lie just outside the ids 1 to 3, and 100 is the microphone, which exists but is not an
  // output. A refused id must leave the default alone.
  for (std::uint32_t id : {0u, 4u, 100u}) {
    EXPECT_EQ(h.ask(msg::outputSet{id}), failureReply("no such output")) << id;
    EXPECT_EQ(h.audio().defaultOutput, 1u);
  }
  EXPECT_EQ(h.ask(msg::outputSet{2}), doneReply());
  EXPECT_EQ(h.audio().defaultOutput, 2u);
  EXPECT_EQ(h.ask(msg::outputSet{3}), doneReply());
  EXPECT_EQ(h.audio().defaultOutput, 3u);
}

TEST(DemoReplies, DisplayOutputHasNoVolumeOrMute) {
  DemoContent content = fixtures::sampleContent();
  // Putting the display first makes it the default output, so the missing volume shows without
  // selecting anything.
  content.outputs = {{"Living Room TV", "hdmi"}, {"MacBook Pro Speakers", "bltn"}};
  DemoHarness h(content);
  AudioState a = h.audio();
  EXPECT_FALSE(a.volume.has_value());
  EXPECT_FALSE(a.volumeSettable);
  EXPECT_FALSE(a.outputMuted.has_value());
  EXPECT_FALSE(a.outputMuteSettable);

  // Selecting the built-in output brings volume and mute into the picture with their starting
  // values.
  h.ask(msg::outputSet{2});
  a = h.audio();
  EXPECT_EQ(a.volume, 0.62f);
  EXPECT_TRUE(a.volumeSettable);
  EXPECT_EQ(a.outputMuted, false);
  EXPECT_TRUE(a.outputMuteSettable);
}

TEST(DemoReplies, DemoCall) {
  DemoHarness h;
  const WallTime start = h.loop->wallNow();
  CallState c = h.call();
  EXPECT_TRUE(c.micInUse);
  EXPECT_TRUE(c.cameraInUse);
  EXPECT_EQ(c.micApps, std::vector<std::string>{"com.apple.FaceTime"});
  ASSERT_TRUE(c.micSince.has_value());
  // The call began 1394 s, or 23 min 14 s, before the harness was built. Virtual time has not
  // moved since, so the loop's clock still reads the moment of creation.
  EXPECT_NEAR(*c.micSince, std::chrono::duration<double>(start.time_since_epoch()).count() - 1394, 1e-3);
  EXPECT_EQ(c.cameraNames, std::vector<std::string>{"FaceTime HD-Kamera"});
  EXPECT_EQ(c.app, CallApp::facetime);
  EXPECT_EQ(c.appName, "FaceTime");
  EXPECT_EQ(c.muted, false);
  EXPECT_FALSE(c.handRaised.has_value());
  EXPECT_EQ(c.actions,
            (std::vector<CallAction>{CallAction::toggleMute, CallAction::toggleCamera, CallAction::leave}));

  // The call's start does not move while the demo runs.
  h.loop->advanceBy(seconds(60));
  // Compared exactly: the start must be a stored value, not one worked out again from the current
  // time, which would have moved by 60 s.
  EXPECT_EQ(h.call().micSince, c.micSince);
}

TEST(DemoReplies, CallActionsPushTheCallBeforeAnsweringDone) {
  DemoHarness h;
  const CallState before = h.call();

  EXPECT_EQ(h.ask(msg::callAction{CallAction::leave}), doneReply());
  ASSERT_EQ(h.pushes.size(), 1u);
  // Leaving does not end the demo call; the push repeats the unchanged state.
  EXPECT_EQ(h.pushes[0], Message(msg::call{before}));

  h.ask(msg::callAction{CallAction::toggleHand});
  EXPECT_EQ(h.pushes.back(), Message(msg::call{before}));  // a raised hand shows nowhere

  h.ask(msg::callAction{CallAction::toggleCamera});
  // The camera's name list and its in-use flag change together, and the second toggle brings the
  // name back.
  EXPECT_TRUE(h.pushes.back().get<msg::call>()->value.cameraNames.empty());
  EXPECT_FALSE(h.pushes.back().get<msg::call>()->value.cameraInUse);
  h.ask(msg::callAction{CallAction::toggleCamera});
  EXPECT_EQ(h.call().cameraNames, std::vector<std::string>{"FaceTime HD-Kamera"});

  h.ask(msg::callAction{CallAction::toggleMute});
  EXPECT_EQ(h.call().muted, true);
  // Call and audio share one microphone mute, so a change made through either shows in both.
  EXPECT_EQ(h.audio().micMuted, true);
  h.ask(msg::micMuteSet{false});
  EXPECT_EQ(h.call().muted, false);
  // Leave, hand, camera twice and mute make five. Setting the microphone mute through audio
  // changes the call but pushes nothing.
  EXPECT_EQ(h.pushes.size(), 5u);
}

TEST(DemoReplies, Switches) {
  DemoHarness h;
  const auto first = h.switches();
  ASSERT_EQ(first.size(), 6u);
  // The order is part of the reply: the index checks further down rely on keepAwake at 1 and
  // displayOff at 5.
  const MacSwitch order[] = {MacSwitch::darkMode,    MacSwitch::keepAwake,          MacSwitch::hideDesktop,
                             MacSwitch::screenSaver, MacSwitch::screenSaverEnabled, MacSwitch::displayOff};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(first[i], (SwitchState{order[i], order[i] == MacSwitch::keepAwake, false})) << i;
  }

  EXPECT_EQ(h.ask(msg::switchSet{MacSwitch::displayOff, true}), doneReply());
  ASSERT_EQ(h.pushes.size(), 1u);
  const auto* pushed = h.pushes[0].get<msg::switches>();
  ASSERT_NE(pushed, nullptr);
  std::set<MacSwitch> on;
  for (const auto& s : pushed->value)
    if (s.on) on.insert(s.id);
  // The push carries the whole list, so keepAwake, which is on from the start, appears beside the
  // switch just set.
  EXPECT_EQ(on, (std::set<MacSwitch>{MacSwitch::keepAwake, MacSwitch::displayOff}));

  h.ask(msg::switchSet{MacSwitch::keepAwake, false});
  // Sent twice because the message sets a value and does not toggle: the second false must not
  // turn the switch back on.
  h.ask(msg::switchSet{MacSwitch::keepAwake, false});
  EXPECT_FALSE(h.switches()[1].on);
  EXPECT_TRUE(h.switches()[5].on);
}

TEST(DemoReplies, ShortcutsAndApps) {
  DemoHarness h;
  EXPECT_EQ(h.askFor<msg::shortcuts>(msg::shortcutsGet{}).value,
            (std::vector<MacShortcut>{{"demo-0", "Focus Mode"}, {"demo-1", "Morning Lights"}}));

  const auto apps = h.askFor<msg::apps>(msg::appsGet{}).value;
  ASSERT_EQ(apps.size(), 14u);
  EXPECT_EQ(apps[0], (MacApp{"Pavik", "com.zentrovia.pavik"}));
  EXPECT_EQ(apps[4], (MacApp{"Norvo Magazine", "com.zentrovia.norvo"}));
  EXPECT_EQ(apps[5], (MacApp{"Safari", "demo.safari"}));
  EXPECT_EQ(apps[7], (MacApp{"FaceTime", "demo.facetime"}));
  EXPECT_EQ(apps[13], (MacApp{"Finder", "demo.finder"}));
}

TEST(DemoReplies, MacStatusFollowsTheWallClock) {
  DemoHarness h;
  // t = 700,000,000 s after 2001-01-01.
  const double t = 700'000'000;
  // The load and network figures are waves over the wall clock, so it is fixed here to make them
  // predictable.
  h.loop->setWallTime(fromReferenceSeconds(t));
  const MacStatus s = h.askFor<msg::macStatus>(msg::macStatusGet{}).value;
  EXPECT_EQ(s.battery, 0.76);
  EXPECT_EQ(s.charging, false);
  EXPECT_EQ(s.storageFree, 312'000'000'000);
  EXPECT_EQ(s.storageTotal, 994'000'000'000);
  // The processor load swings around 0.18 by 0.12, so it stays between 0.06 and 0.30.
  EXPECT_NEAR(*s.cpu, 0.18 + 0.12 * std::sin(t / 7), 1e-9);
  EXPECT_EQ(s.memoryUsed, 11'800'000'000);
  // This is 16 * 1024 * 1024 * 1024 bytes, a binary size, while the storage figures are round
  // decimal numbers.
  EXPECT_EQ(s.memoryTotal, 17'179'869'184);
  EXPECT_NEAR(*s.netIn, 420'000 + 300'000 * std::sin(t / 5), 1e-3);
  EXPECT_NEAR(*s.netOut, 60'000 + 40'000 * std::cos(t * 0.25), 1e-3);
  EXPECT_EQ(s.thermal, 0);

  // Advancing virtual time moves the wall clock as well, so the next status must match the wave at
  // t + 3.
  h.loop->advanceBy(seconds(3));
  const MacStatus later = h.askFor<msg::macStatus>(msg::macStatusGet{}).value;
  EXPECT_NEAR(*later.cpu, 0.18 + 0.12 * std::sin((t + 3) / 7), 1e-9);
}

// JSON has no NaN or infinity, so a bad number kept from any request would make a later reply
// impossible to encode.
TEST(DemoReplies, NumbersThatJsonCannotCarryNeverReachAReply) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  DemoHarness h;
  h.demo->start();
  h.ask(msg::volumeSet{std::numeric_limits<float>::quiet_NaN()});
  h.command(PlayerCommand::seek{nan});
  EXPECT_EQ(h.playing().position, 0);
  h.command(PlayerCommand::seek{inf});
  h.ask(msg::windowsArrange{{ArrangedWindow{"com.zentrovia.quelo", std::nullopt, {nan, 0, 100, 100}, false},
                             ArrangedWindow{"com.zentrovia.pavik", std::nullopt, {0, 0, inf, 100}, false}}});
  // Gives track ends time to come due after the odd seeks, so that their pushes are encoded below
  // too.
  h.loop->advanceBy(seconds(1000));
  // All requests go to this one harness, after the bad input, so a stored bad value would surface
  // in whichever reply reads it.
  for (const Message& request : everyCase()) {
    SCOPED_TRACE(std::string(request.name()));
    EXPECT_NO_THROW(encodeEnvelope(Envelope{3, h.ask(request)}));
  }
  for (const Message& p : h.pushes) EXPECT_NO_THROW(encodeEnvelope(Envelope{0, p}));
}

TEST(DemoReplies, HandleAsyncAnswersOnTheLoopAfterReturning) {
  DemoHarness h;
  std::optional<Message> answer;
  h.demo->handleAsync(msg::ping{}, [&](Message reply) { answer = std::move(reply); });
  // The callback must not run inside handleAsync; the answer waits until the loop runs.
  EXPECT_FALSE(answer.has_value());
  h.loop->runUntilIdle();
  EXPECT_EQ(answer, Message(msg::pong{}));
}

}  // namespace
}  // namespace brevanto
