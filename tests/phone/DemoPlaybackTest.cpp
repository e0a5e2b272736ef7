/*
 * Tests the demo player's clock, track ends, commands and shuffle on virtual time. A test sends
 * commands through the harness, advances the loop and then compares the player's state with the
 * recorded pushes. Commands answer without pushing a track, so a recorded push here means that a
 * track end fired. Track ends need start() first, and each one is tied to a generation number that
 * later scheduling makes stale.
 */
#include "DemoFixtures.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace brevanto {
namespace {

using fixtures::DemoHarness;
using fixtures::doneReply;
using fixtures::sampleContent;

// Track durations of the sample content: 200, 180, 240, 210, 195 s.

std::vector<NowPlaying> pushedTracks(const DemoHarness& h) {
  std::vector<NowPlaying> tracks;
  for (const auto& p : h.pushes) {
    const auto* n = p.get<msg::nowPlaying>();
    // A push of another kind, or one without a track, throws and fails the test instead of being
    // left out of the list.
    if (!n || !n->value) throw std::runtime_error("unexpected push " + std::string(p.name()));
    tracks.push_back(*n->value);
  }
  return tracks;
}

DemoContent withTracks(std::size_t count) {
  DemoContent content = sampleContent();
  // The first tracks are kept, so two tracks last 200 s and 180 s.
  content.tracks.resize(count);
  return content;
}

TEST(DemoPlayback, StartingPicture) {
  DemoHarness h(sampleContent(), 10);
  h.demo->start();
  const NowPlaying n = h.playing();
  EXPECT_EQ(n.player, Player::music);
  EXPECT_EQ(n.state, PlaybackState::playing);
  EXPECT_EQ(n.title, "Harbour Lights");
  EXPECT_EQ(n.artist, "Mira Vale");
  EXPECT_EQ(n.album, "Night Ferry");
  EXPECT_EQ(n.duration, 200);
  EXPECT_EQ(n.position, 10);
  EXPECT_EQ(n.shuffle, false);
  EXPECT_EQ(n.repeatMode, RepeatMode::all);
  EXPECT_EQ(n.favorited, false);
  EXPECT_EQ(n.trackID, "demo-0");
  EXPECT_EQ(n.access, PlayerAccess::allowed);
  EXPECT_EQ(n.ownVolume, 100);
}

TEST(DemoPlayback, PositionRunsOnVirtualTimeAndStopsAtTheEnd) {
  DemoHarness h(sampleContent(), 10);  // not started: no track end moves it on
  h.loop->advanceBy(seconds(5));
  EXPECT_EQ(h.demo->position(), 15);
  // The clock alone would give 10 + 5 + 1000 = 1015 s; the position is held at the track's 200 s.
  h.loop->advanceBy(seconds(1000));
  EXPECT_EQ(h.demo->position(), 200);
  EXPECT_EQ(h.playing().trackID, "demo-0");
}

TEST(DemoPlayback, PlayPauseFreezesAndResumes) {
  DemoHarness h;
  h.demo->start();
  h.loop->advanceBy(seconds(20));
  EXPECT_EQ(h.command(PlayerCommand::playPause{}), doneReply());
  EXPECT_EQ(h.playing().state, PlaybackState::paused);
  h.loop->advanceBy(seconds(500));
  EXPECT_EQ(h.playing().position, 20);
  EXPECT_TRUE(h.pushes.empty());  // a paused player has no track end

  // The media key takes the same path as the player command: it resumes from the frozen 20 s, and
  // the 500 s spent paused do not count.
  EXPECT_EQ(h.ask(msg::mediaKey{MediaKey::playPause}), doneReply());
  EXPECT_EQ(h.playing().state, PlaybackState::playing);
  h.loop->advanceBy(seconds(5));
  EXPECT_EQ(h.playing().position, 25);
}

TEST(DemoPlayback, TrackEndsMoveOnAndWrapAround) {
  DemoHarness h(withTracks(2), 190);
  h.demo->start();
  // Starting at 190 of 200 s leaves 10 s, so the end is still 0.1 s away after this step.
  h.loop->advanceBy(seconds(9.9));
  EXPECT_TRUE(h.pushes.empty());
  h.loop->advanceBy(seconds(0.1));
  auto tracks = pushedTracks(h);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].trackID, "demo-1");
  EXPECT_EQ(tracks[0].position, 0);
  EXPECT_EQ(tracks[0].state, PlaybackState::playing);

  // Repeat off also wraps from the last track to the first.
  h.command(PlayerCommand::repeatMode{RepeatMode::off});
  h.loop->advanceBy(seconds(180));
  tracks = pushedTracks(h);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[1].trackID, "demo-0");
  EXPECT_EQ(tracks[1].repeatMode, RepeatMode::off);
}

TEST(DemoPlayback, PreviousRestartsOnlyAfterThreeSeconds) {
  struct Case {
    double at;
    std::string track;
  };
  // Exactly 3.0 s still counts as early. From the first track, going back wraps to demo-4, while
  // at 3.5 s demo-0 starts again.
  for (const Case& c : {Case{2.5, "demo-4"}, Case{3.0, "demo-4"}, Case{3.5, "demo-0"}}) {
    SCOPED_TRACE(c.at);
    DemoHarness h;
    h.demo->start();
    h.loop->advanceBy(seconds(c.at));
    EXPECT_EQ(h.command(PlayerCommand::previous{}), doneReply());
    const NowPlaying n = h.playing();
    EXPECT_EQ(n.trackID, c.track);
    EXPECT_EQ(n.position, 0);
    EXPECT_EQ(n.state, PlaybackState::playing);
  }
}

TEST(DemoPlayback, NextWhilePausedStaysPaused) {
  DemoHarness h(sampleContent(), 50);
  h.demo->start();
  h.command(PlayerCommand::playPause{});
  EXPECT_EQ(h.ask(msg::mediaKey{MediaKey::next}), doneReply());
  NowPlaying n = h.playing();
  EXPECT_EQ(n.trackID, "demo-1");
  EXPECT_EQ(n.position, 0);
  EXPECT_EQ(n.state, PlaybackState::paused);
  // 600 s is far longer than the 180 s track, so an end scheduled by the skip would have shown up
  // by now.
  h.loop->advanceBy(seconds(600));
  EXPECT_EQ(h.playing().position, 0);
  EXPECT_TRUE(h.pushes.empty());

  h.ask(msg::mediaKey{MediaKey::previous});
  EXPECT_EQ(h.playing().trackID, "demo-0");
}

TEST(DemoPlayback, SeekIsClampedAndTheEndComesHalfASecondLater) {
  DemoHarness h(sampleContent(), 30);
  h.demo->start();
  h.command(PlayerCommand::seek{-5});
  EXPECT_EQ(h.playing().position, 0);
  h.command(PlayerCommand::seek{120.5});
  EXPECT_EQ(h.playing().position, 120.5);

  h.command(PlayerCommand::seek{900});
  // 900 is cut to the track's 200 s. Nothing is left to play, yet the end is not handled inside
  // the seek; it waits for the loop to run another 0.5 s.
  EXPECT_EQ(h.playing().position, 200);
  h.loop->advanceBy(seconds(0.4));
  EXPECT_TRUE(h.pushes.empty());
  h.loop->advanceBy(seconds(0.1));
  const auto tracks = pushedTracks(h);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].trackID, "demo-1");
  EXPECT_EQ(tracks[0].position, 0);
}

TEST(DemoPlayback, ShuffleWithTwoTracksAlternates) {
  DemoHarness h(withTracks(2), 0, DemoHelper::seededRandom(1234));
  h.demo->start();
  h.command(PlayerCommand::shuffle{true});
  // The ends alternate after 200 s and 180 s, so a pair takes 380 s. 200 + 180 * 20 = 3800 s is
  // ten pairs, and the twentieth push falls exactly on the last moment.
  h.loop->advanceBy(seconds(200 + 180 * 20));
  const auto tracks = pushedTracks(h);
  ASSERT_EQ(tracks.size(), 20u);
  for (std::size_t i = 0; i < tracks.size(); ++i) EXPECT_EQ(tracks[i].trackID, i % 2 ? "demo-0" : "demo-1") << i;
}

TEST(DemoPlayback, ShuffleWithFiveTracksStepsOneToFour) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    DemoHarness h(sampleContent(), 0, DemoHelper::seededRandom(seed));
    h.demo->start();
    h.command(PlayerCommand::shuffle{true});
    std::set<std::int64_t> steps;
    std::int64_t previous = 0;
    for (int i = 0; i < 200; ++i) {
      h.command(PlayerCommand::seek{1e9});  // jump to the end: the next track comes 0.5 s later
      h.loop->advanceBy(seconds(0.5));
      // An assertion that stops the test, because back() below needs at least one push.
      ASSERT_EQ(h.pushes.size(), static_cast<std::size_t>(i + 1));
      // Skips the five characters of "demo-" and leaves the index.
      const auto current = std::stoll(pushedTracks(h).back().trackID.substr(5));
      // C++ keeps the sign in %, so a step back over the wrap needs correcting: from 4 to 1 gives
      // -3, then -3 + 5 = 2. A result of 0 would mean that the same track was chosen again.
      const auto step = ((current - previous) % 5 + 5) % 5;
      EXPECT_GE(step, 1);
      EXPECT_LE(step, 4);
      steps.insert(step);
      previous = current;
    }
    // The range checks alone would pass if one step kept repeating; over 200 draws each of the
    // four must turn up.
    EXPECT_EQ(steps, (std::set<std::int64_t>{1, 2, 3, 4}));
  }
}

TEST(DemoPlayback, ShuffleDrawsBelowTracksMinusOne) {
  struct Case {
    std::size_t tracks;
    std::uint64_t bound;
    std::string next;  // drawing bound - 1, the largest step
  };
  // The step is the draw plus one, counted from the current track. With five tracks the bound is
  // 4, the draw 3 and the step 4, which gives demo-4. A single track has bound 1 and draw 0, and
  // its step of 1 wraps back to demo-0.
  const Case cases[] = {{1, 1, "demo-0"}, {2, 1, "demo-1"}, {3, 2, "demo-2"}, {5, 4, "demo-4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tracks);
    // The random function keeps a reference to this vector, so it is declared before the harness
    // and outlives it.
    std::vector<std::uint64_t> bounds;
    DemoHarness h(withTracks(c.tracks), 0, [&](std::uint64_t bound) {
      bounds.push_back(bound);
      return bound - 1;
    });
    h.demo->start();
    h.command(PlayerCommand::shuffle{true});
    h.command(PlayerCommand::seek{1e9});
    h.loop->advanceBy(seconds(0.5));
    // Exactly one draw is expected: turning shuffle on and seeking must not use up random numbers,
    // or seeded runs would shift.
    EXPECT_EQ(bounds, std::vector<std::uint64_t>{c.bound});
    ASSERT_EQ(h.pushes.size(), 1u);
    EXPECT_EQ(pushedTracks(h)[0].trackID, c.next);
  }
}

TEST(DemoPlayback, RepeatOneRestartsTheTrack) {
  DemoHarness h(sampleContent(), 0);
  h.demo->start();
  // An explicit next moves to demo-1, which lasts 180 s; from there on each end restarts that
  // track.
  h.command(PlayerCommand::next{});
  h.command(PlayerCommand::repeatMode{RepeatMode::one});
  h.loop->advanceBy(seconds(180));
  h.loop->advanceBy(seconds(180));
  const auto tracks = pushedTracks(h);
  ASSERT_EQ(tracks.size(), 2u);
  for (const auto& t : tracks) {
    EXPECT_EQ(t.trackID, "demo-1");
    EXPECT_EQ(t.position, 0);
    EXPECT_EQ(t.repeatMode, RepeatMode::one);
  }
}

TEST(DemoPlayback, EverySchedulingRaisesTheGeneration) {
  DemoHarness h;
  EXPECT_EQ(h.demo->generation(), 0);
  h.demo->start();
  EXPECT_EQ(h.demo->generation(), 1);
  // Even a command that leaves the timing alone counts: favourite takes the generation from 1 to 2
  // and the media key takes it to 3.
  h.command(PlayerCommand::favorite{true});
  h.ask(msg::mediaKey{MediaKey::next});
  EXPECT_EQ(h.demo->generation(), 3);
  h.demo->bumpGeneration();
  EXPECT_EQ(h.demo->generation(), 4);
  h.ask(msg::ping{});  // not a player command
  EXPECT_EQ(h.demo->generation(), 4);
}

TEST(DemoPlayback, PauseAndNewerSchedulesSilenceOlderTrackEnds) {
  DemoHarness paused;
  paused.demo->start();
  paused.loop->advanceBy(seconds(100));
  paused.command(PlayerCommand::playPause{});
  paused.loop->advanceBy(seconds(1000));
  EXPECT_TRUE(paused.pushes.empty());
  EXPECT_EQ(paused.playing().trackID, "demo-0");

  DemoHarness bumped;
  bumped.demo->start();
  // Raising the generation makes the pending end stale without scheduling another, so playback has
  // nothing left to move it on.
  bumped.demo->bumpGeneration();
  bumped.loop->advanceBy(seconds(1000));
  EXPECT_TRUE(bumped.pushes.empty());
  EXPECT_EQ(bumped.playing().position, 200);  // still playing, held at the end

  // A stale end after a seek is ignored; only the newest schedule moves on.
  DemoHarness seeked;
  seeked.demo->start();  // end due at 200 s
  seeked.loop->advanceBy(seconds(10));
  seeked.command(PlayerCommand::seek{0});  // end now due at 210 s
  // This reaches 205 s, past the stale end at 200 s but short of the new one at 210 s.
  seeked.loop->advanceBy(seconds(195));
  EXPECT_TRUE(seeked.pushes.empty());
  seeked.loop->advanceBy(seconds(5));
  EXPECT_EQ(seeked.pushes.size(), 1u);

  // Calls the handler directly with the previous generation, which must change nothing even when
  // no time passes.
  seeked.demo->trackEnded(seeked.demo->generation() - 1);
  EXPECT_EQ(seeked.pushes.size(), 1u);
}

TEST(DemoPlayback, NothingRunsAfterTheDemoHelperIsGone) {
  DemoHarness h(sampleContent(), 199);
  h.demo->start();
  std::weak_ptr<DemoHelper> weak = h.demo;
  h.demo.reset();
  // Fails if the scheduled track end owned the helper, since that would keep it alive until the
  // timer ran.
  EXPECT_TRUE(weak.expired());
  // The timer itself stays in the loop after the helper is gone. When it comes due it must find no
  // helper and do nothing.
  EXPECT_TRUE(h.loop->hasPending());
  h.loop->advanceBy(seconds(1000));
  EXPECT_TRUE(h.pushes.empty());
  EXPECT_FALSE(h.loop->hasPending());
}

TEST(DemoPlayback, FavouritesAndPlayerVolume) {
  DemoHarness h;
  h.demo->start();
  h.command(PlayerCommand::favorite{true});
  EXPECT_EQ(h.playing().favorited, true);
  h.command(PlayerCommand::next{});
  EXPECT_EQ(h.playing().favorited, false);
  h.command(PlayerCommand::favorite{true});
  h.command(PlayerCommand::favorite{false});
  EXPECT_EQ(h.playing().favorited, false);
  h.command(PlayerCommand::previous{});
  // Favourites are kept per track: clearing demo-1 leaves the mark on demo-0.
  EXPECT_EQ(h.playing().favorited, true);

  // Sent value on the left, stored value on the right: volumes are limited to 0 to 100.
  const std::map<std::int64_t, std::int64_t> volumes{{150, 100}, {-5, 0}, {42, 42}, {0, 0}, {100, 100}};
  for (const auto& [sent, stored] : volumes) {
    // The command names another player than the one shown, yet the same volume changes.
    h.ask(msg::player{Player::spotify, PlayerCommand::ownVolume{sent}});
    EXPECT_EQ(h.playing().ownVolume, stored) << sent;
  }
  h.command(PlayerCommand::shuffle{true});
  EXPECT_EQ(h.playing().shuffle, true);
}

}  // namespace
}  // namespace brevanto
