// A simulated helper for demonstrations: answers every control request from demo content and a
// few fixed values, and reports its own changes through a push callback, the way a control
// connection delivers replies and pushes. Nothing here touches the real machine.
//
//   auto demo = DemoHelper::create(loop, content, [&](const Message& m) { send(m); }, 42.0);
//   demo->start();
//   Message reply = demo->handle(msg::ping{});   // pong
//
// Everything runs on the loop given at creation: call every method there. handleAsync() is the
// form for callers on other threads.
#pragma once

#include "phone/DemoContent.h"
#include "runtime/Executor.h"
#include "wire/Message.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace brevanto {

class DemoHelper : public std::enable_shared_from_this<DemoHelper> {
 public:
  // Receives every push, synchronously, before the reply of the request that caused it. It must
  // not call back into the demo helper.
  using Push = std::function<void(const Message& message)>;
  // A uniform integer in [0, bound), bound > 0.
  using Random = std::function<std::uint64_t(std::uint64_t bound)>;

  // A reproducible source for tests.
  static Random seededRandom(std::uint64_t seed);

  // Throws std::invalid_argument when the content has no track, a track's duration is not a
  // finite number of at least 0, or the start position is not finite. `random` defaults to a
  // randomly seeded source.
  static std::shared_ptr<DemoHelper> create(ExecutorPtr loop, DemoContent content, Push push,
                                            double startPosition = 0, Random random = {});

  DemoHelper(const DemoHelper&) = delete;
  DemoHelper& operator=(const DemoHelper&) = delete;

  // Fills the windows when there are none and starts the playback clock.
  void start();

  // The reply to one message; pushes go out before it returns.
  Message handle(const Message& message);
  // For callers off the loop: handles the message on the loop and calls `done` there with the
  // reply, never before this returns. The posted job keeps the demo helper alive until then.
  void handleAsync(Message message, std::function<void(Message reply)> done);

  AudioState audioState() const;
  CallState callState() const;

  // Windows.
  std::vector<DisplayInfo> displays() const;
  std::vector<WindowInfo> makeWindows() const;
  Message place(const WindowKey& key, Placement placement);
  Message arrange(const std::vector<ArrangedWindow>& arrangement);

  // Playback.
  double position() const;  // seconds, capped at the current track's duration
  NowPlaying nowPlaying() const;
  void playerCommand(const PlayerCommand& command);
  void skip(std::int64_t by);
  void scheduleTrackEnd();
  void trackEnded(std::int64_t generation);
  void bumpGeneration();

  std::int64_t generation() const { return generation_; }

 private:
  struct Token {};

 public:
  DemoHelper(Token, ExecutorPtr loop, DemoContent content, Push push, double startPosition, Random random);

 private:
  Message reply(const msg::hello&);
  Message reply(const msg::ping&);
  Message reply(const msg::audioGet&);
  Message reply(const msg::volumeSet&);
  Message reply(const msg::outputMuteSet&);
  Message reply(const msg::outputSet&);
  Message reply(const msg::micMuteSet&);
  Message reply(const msg::callGet&);
  Message reply(const msg::callAction&);
  Message reply(const msg::nowPlayingGet&);
  Message reply(const msg::coverGet&);
  Message reply(const msg::player&);
  Message reply(const msg::mediaKey&);
  Message reply(const msg::windowsGet&);
  Message reply(const msg::windowPlace&);
  Message reply(const msg::windowsArrange&);
  Message reply(const msg::desktopShow&);
  Message reply(const msg::iconGet&);
  Message reply(const msg::switchesGet&);
  Message reply(const msg::switchSet&);
  Message reply(const msg::shortcutsGet&);
  Message reply(const msg::macStatusGet&);
  Message reply(const msg::appsGet&);

  const DemoContent::Track& currentTrack() const;
  std::int64_t currentIndex() const;
  WindowSnapshot snapshot() const;
  std::vector<SwitchState> switchList() const;
  std::vector<MacShortcut> shortcutList() const;
  MacStatus macStatus() const;
  void restartClock(double base);
  void checkNotInPush() const;
  void emit(Message message);

  const ExecutorPtr loop_;
  const DemoContent content_;
  const Push push_;
  const Random random_;

  std::int64_t index_ = 0;
  PlaybackState state_ = PlaybackState::playing;
  double positionBase_ = 0;
  WallTime since_;
  bool shuffle_ = false;
  RepeatMode repeatMode_ = RepeatMode::all;
  std::set<std::int64_t> favorites_;
  float volume_ = 0.62f;
  std::int64_t playerVolume_ = 100;
  bool outputMuted_ = false;
  std::uint32_t output_ = 1;
  bool micMuted_ = false;
  std::int64_t generation_ = 0;
  WallTime callSince_;
  bool callCamera_ = true;
  bool callHand_ = false;
  std::set<MacSwitch> switchesOn_{MacSwitch::keepAwake};
  std::vector<WindowInfo> windowList_;
  bool desktopShown_ = false;

  bool pushing_ = false;  // catches a push callback that calls back in (debug builds)
};

}  // namespace brevanto
