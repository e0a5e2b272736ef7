/*
 * Imitates a helper in memory: handle() picks the answer to a request by its type, and handlers
 * that change windows, switches or the call push the new state through emit() before they return
 * the reply. The playback position is not ticked; it is computed from a base position and the wall
 * time at which that base was taken. A timer on the loop, tagged with a generation number, moves
 * on to the next track at the end of the current one. The windows live in one list whose order is
 * their front-to-back order. None of this state is locked, so it must be touched on the loop, and
 * handleAsync() is the way in from other threads.
 */
#include "phone/DemoHelper.h"

#include "wire/BrevantoService.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace brevanto {

namespace {

constexpr std::string_view kNotInDemo = "not in the demo";
// Outputs are numbered from 1 in audioState(), so this id stays apart from theirs as long as there
// are fewer than 100 outputs.
constexpr std::uint32_t kInputID = 100;
// 23 min 14 s: how long the call has already lasted when the demo helper is created.
constexpr auto kCallAge = std::chrono::seconds(1394);
// Longer track-end delays are clamped so the conversion to the loop's clock cannot overflow.
constexpr double kLongestDelay = 1.0e9;

template <class T, class... Ts>
constexpr bool isOneOf = (std::is_same_v<T, Ts> || ...);

// Requests the demo takes note of and does nothing about. `report` is a helper case, yet the
// demo accepts it too.
template <class T>
constexpr bool answeredWithDone =
    isOneOf<T, msg::watchMusic, msg::watchLevels, msg::requestAccess, msg::watchWindows, msg::windowsAllow,
            msg::switchAllow, msg::macAction, msg::levelMeterSet, msg::shortcutRun, msg::keyPress, msg::appOpen,
            msg::linkOpen, msg::report>;

// Refused with a failure reply. A message case listed neither here nor in answeredWithDone needs a
// reply() overload, or handle() does not compile.
template <class T>
constexpr bool notInDemo =
    isOneOf<T, msg::musicSpeakerSet, msg::musicSpeakerVolumeSet, msg::musicSpeakerRevive, msg::headphonesConnect,
            msg::musicRepair, msg::testWindowOpen, msg::bench, msg::welcome, msg::pong, msg::audio, msg::call,
            msg::level, msg::nowPlaying, msg::cover, msg::windows, msg::icon, msg::switches, msg::shortcuts,
            msg::macStatus, msg::apps, msg::done, msg::failure>;

Message done() { return msg::done{0}; }
Message failure(std::string text) { return msg::failure{std::move(text)}; }

bool isFinite(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

Duration delayFor(double seconds) { return brevanto::seconds(std::min(seconds, kLongestDelay)); }

// Frames use the coordinates of displays(), where display 2 starts at x = 2560: the two windows
// there are 756 wide, so the second begins at 2560 + 756 = 3316 and ends at the display's right
// edge, 4072.
struct DemoWindow {
  std::int32_t pid;
  std::uint32_t number;
  const char* app;
  const char* bundleID;
  Rect frame;
  std::uint32_t display;
  bool minimized;
};

// Frontmost first.
constexpr DemoWindow kWindows[] = {
    {101, 1, "Quelo", "com.zentrovia.quelo", {0, 25, 1500, 1415}, 1, false},
    {102, 2, "Norvo Magazine", "com.zentrovia.norvo", {1500, 25, 1060, 1415}, 1, false},
    {103, 3, "Pavik", "com.zentrovia.pavik", {2560, 491, 756, 949}, 2, false},
    {104, 4, "Vornet", "com.zentrovia.vornet", {3316, 491, 756, 949}, 2, false},
    {105, 5, "Telvan", "com.zentrovia.telvan", {200, 140, 1400, 1000}, 1, true},
};

struct DemoApp {
  const char* name;
  const char* bundleID;  // null: "demo." and the name in lower case
};

constexpr DemoApp kApps[] = {
    {"Pavik", "com.zentrovia.pavik"},
    {"Vornet", "com.zentrovia.vornet"},
    {"Quelo", "com.zentrovia.quelo"},
    {"Telvan", "com.zentrovia.telvan"},
    {"Norvo Magazine", "com.zentrovia.norvo"},
    {"Safari", nullptr},
    {"Mail", nullptr},
    {"FaceTime", nullptr},
    {"Keynote", nullptr},
    {"Pages", nullptr},
    {"Numbers", nullptr},
    {"Xcode", nullptr},
    {"Terminal", nullptr},
    {"Finder", nullptr},
};

std::vector<MacApp> appList() {
  std::vector<MacApp> apps;
  for (const DemoApp& a : kApps) {
    std::string id;
    if (a.bundleID) {
      id = a.bundleID;
    } else {
      id = "demo.";
      // tolower is undefined for negative values other than EOF, which a plain char can hold,
      // hence the cast. "FaceTime" gives "demo.facetime".
      for (const char* c = a.name; *c; ++c) id += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    apps.push_back(MacApp{a.name, std::move(id)});
  }
  return apps;
}

}  // namespace

// Copies of the returned function share one engine and so continue one sequence instead of each
// replaying it. A seed repeats its numbers only with the same standard library, because the
// standard does not fix the distribution's algorithm.
DemoHelper::Random DemoHelper::seededRandom(std::uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine](std::uint64_t bound) -> std::uint64_t {
    // For 0, bound - 1 would wrap to the largest 64-bit value and open the whole range.
    if (bound == 0) return 0;
    return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(*engine);
  };
}

std::shared_ptr<DemoHelper> DemoHelper::create(ExecutorPtr loop, DemoContent content, Push push,
                                               double startPosition, Random random) {
  // The object has to be owned by a shared_ptr, since handleAsync() and scheduleTrackEnd() take
  // references from it. make_shared needs a public constructor; the Token argument, a private
  // type, points callers here instead.
  return std::make_shared<DemoHelper>(Token{}, std::move(loop), std::move(content), std::move(push), startPosition,
                                      std::move(random));
}

DemoHelper::DemoHelper(Token, ExecutorPtr loop, DemoContent content, Push push, double startPosition,
                       Random random)
    : loop_(std::move(loop)),
      content_(std::move(content)),
      push_(std::move(push)),
      random_(random ? std::move(random) : seededRandom(std::random_device{}())) {
  if (!loop_) throw std::invalid_argument("the demo helper needs a loop");
  // The current track is tracks[index mod count]: without a track there is nothing to play.
  if (content_.tracks.empty()) throw std::invalid_argument("the demo content has no track");
  // The duration is the upper limit in position() and in the clamp of a seek, which needs a limit
  // of at least 0 and no NaN. A duration of 0 is allowed: such a track stays at 0 until the
  // shortest delay in scheduleTrackEnd() has passed.
  for (const auto& track : content_.tracks) {
    if (!std::isfinite(track.duration) || track.duration < 0)
      throw std::invalid_argument("a demo track's duration must be a finite number of seconds, at least 0");
  }
  if (!std::isfinite(startPosition)) throw std::invalid_argument("the demo's start position must be finite");
  positionBase_ = startPosition;
  playerVolume_ = content_.playerVolume;
  const WallTime now = loop_->wallNow();
  // Playback is in the playing state from the beginning, so the position advances from creation
  // on; start() only adds the timer for the track's end.
  since_ = now;
  callSince_ = now - kCallAge;
}

// Guards against changes in the middle of an operation: trackEnded(), for example, pushes before
// it schedules the next end, and a callback calling back in would run between the two.
void DemoHelper::checkNotInPush() const {
  assert(!pushing_ && "a demo push callback called back into the demo helper");
}

// Without a push callback the message is dropped, and the request that caused it still gets its
// reply.
void DemoHelper::emit(Message message) {
  if (!push_) return;
  assert(!pushing_);
  // Clears the flag even when the callback throws; otherwise every later call would trip the
  // assertion.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{pushing_};
  pushing_ = true;
  push_(message);
}

// Can be called again: the window list is kept, and the new timer takes the place of the old one.
// Before the first call, or a windowsGet, the list is empty and place() finds no window.
void DemoHelper::start() {
  checkNotInPush();
  if (windowList_.empty()) windowList_ = makeWindows();
  scheduleTrackEnd();
}

// ---------------------------------------------------------------------------------------------
// Requests

Message DemoHelper::handle(const Message& message) {
  checkNotInPush();
  return std::visit(
      [this](const auto& request) -> Message {
        using Case = std::decay_t<decltype(request)>;
        // The branch is chosen at compile time for each case, so only the remaining ones need a
        // reply() overload.
        if constexpr (answeredWithDone<Case>) {
          return done();
        } else if constexpr (notInDemo<Case>) {
          return failure(std::string(kNotInDemo));
        } else {
          return reply(request);
        }
      },
      message.value);
}

// The job owns the message and a reference to the demo helper, so the caller may let go of both at
// once. With an empty `done` the request still takes effect and only its reply is dropped.
void DemoHelper::handleAsync(Message message, std::function<void(Message reply)> done) {
  loop_->post([self = shared_from_this(), message = std::move(message), done = std::move(done)] {
    Message answer = self->handle(message);
    if (done) done(std::move(answer));
  });
}

Message DemoHelper::reply(const msg::hello&) {
  return msg::welcome{"Demo", "Demo", BrevantoService::version};
}

Message DemoHelper::reply(const msg::ping&) { return msg::pong{}; }

Message DemoHelper::reply(const msg::audioGet&) { return msg::audio{audioState()}; }

Message DemoHelper::reply(const msg::volumeSet& request) {
  // An in-process caller can hand over a NaN, which a plain clamp would keep and which no reply
  // could then carry.
  const float value = std::isfinite(request.value) ? std::clamp(request.value, 0.0f, 1.0f) : 0.0f;
  volume_ = value;
  // A level above 0 lifts the mute: 1.4 is stored as 1 and unmutes. A level of 0 leaves the mute
  // as it was, and so does an infinite value, which becomes 0 rather than 1.
  if (value > 0) outputMuted_ = false;
  return done();
}

// Like the other sound requests, this pushes nothing; the new state shows in the next audioGet
// reply.
Message DemoHelper::reply(const msg::outputMuteSet& request) {
  outputMuted_ = request.value;
  return done();
}

Message DemoHelper::reply(const msg::outputSet& request) {
  // Ids are positions plus one, as audioState() hands them out. With two outputs, 0 and 3 fail and
  // the selection stays as it was.
  if (request.deviceID < 1 || request.deviceID > content_.outputs.size()) return failure("no such output");
  output_ = request.deviceID;
  return done();
}

// The same flag feeds callState(), so the call shows as muted too. Unlike toggleMute in a
// callAction, this does not push the call.
Message DemoHelper::reply(const msg::micMuteSet& request) {
  micMuted_ = request.value;
  return done();
}

Message DemoHelper::reply(const msg::callGet&) { return msg::call{callState()}; }

Message DemoHelper::reply(const msg::callAction& request) {
  switch (request.value) {
    case CallAction::toggleMute: micMuted_ = !micMuted_; break;
    case CallAction::toggleCamera: callCamera_ = !callCamera_; break;
    case CallAction::toggleHand: callHand_ = !callHand_; break;
    case CallAction::leave: break;
  }
  // Pushed for every action, also for `leave`, which changes nothing: the demo's call goes on.
  emit(msg::call{callState()});
  return done();
}

Message DemoHelper::reply(const msg::nowPlayingGet&) { return msg::nowPlaying{nowPlaying()}; }

Message DemoHelper::reply(const msg::coverGet& request) { return msg::cover{request.trackID, std::nullopt}; }

// The player named in the request does not matter: the demo has one.
Message DemoHelper::reply(const msg::player& request) {
  // Changes made by command are not pushed; only trackEnded() pushes nowPlaying.
  playerCommand(request.command);
  return done();
}

// Takes the same path as the player commands, so the `previous` key also restarts a track that is
// more than 3 s in.
Message DemoHelper::reply(const msg::mediaKey& request) {
  switch (request.value) {
    case MediaKey::playPause: playerCommand(PlayerCommand::playPause{}); break;
    case MediaKey::next: playerCommand(PlayerCommand::next{}); break;
    case MediaKey::previous: playerCommand(PlayerCommand::previous{}); break;
  }
  return done();
}

Message DemoHelper::reply(const msg::windowsGet&) {
  // Lets a request that comes before start() see the windows as well.
  if (windowList_.empty()) windowList_ = makeWindows();
  return msg::windows{snapshot()};
}

Message DemoHelper::reply(const msg::windowPlace& request) { return place(request.window, request.placement); }

Message DemoHelper::reply(const msg::windowsArrange& request) { return arrange(request.value); }

Message DemoHelper::reply(const msg::desktopShow& request) {
  desktopShown_ = request.value;
  for (auto& window : windowList_) {
    // Minimized windows keep their own hidden value. An unset `minimized` counts as not minimized.
    if (!window.minimized.value_or(false)) window.hidden = request.value;
  }
  emit(msg::windows{snapshot()});
  return done();
}

Message DemoHelper::reply(const msg::iconGet& request) { return msg::icon{request.bundleID, std::nullopt}; }

Message DemoHelper::reply(const msg::switchesGet&) { return msg::switches{switchList()}; }

// Setting a switch to the value it already has changes nothing, yet the full list is pushed all
// the same.
Message DemoHelper::reply(const msg::switchSet& request) {
  if (request.on) {
    switchesOn_.insert(request.value);
  } else {
    switchesOn_.erase(request.value);
  }
  emit(msg::switches{switchList()});
  return done();
}

Message DemoHelper::reply(const msg::shortcutsGet&) { return msg::shortcuts{shortcutList()}; }

Message DemoHelper::reply(const msg::macStatusGet&) { return msg::macStatus{macStatus()}; }

Message DemoHelper::reply(const msg::appsGet&) { return msg::apps{appList()}; }

// ---------------------------------------------------------------------------------------------
// Pictures

AudioState DemoHelper::audioState() const {
  std::vector<AudioDevice> outputs;
  for (std::size_t i = 0; i < content_.outputs.size(); ++i) {
    const auto& out = content_.outputs[i];
    // The numeric id counts from 1 and the text id from 0: the first output is 1 and "demo-out-0".
    outputs.push_back(AudioDevice{static_cast<std::uint32_t>(i + 1), out.name, "demo-out-" + std::to_string(i),
                                  out.transport});
  }
  std::vector<AudioDevice> inputs{AudioDevice{kInputID, content_.microphone, "demo-in", "bltn"}};

  // Stays false when no output has the selected id, as with an empty output list; the state then
  // carries a volume.
  bool display = false;
  for (const auto& device : outputs) {
    if (device.id == output_) {
      display = device.kind() == AudioDevice::Kind::display;
      break;
    }
  }

  AudioState state(std::move(outputs), std::move(inputs), output_, kInputID, std::nullopt, false, std::nullopt,
                   false, micMuted_, "mute");
  // A display output keeps the state built above, with no volume. volume_ and outputMuted_ are
  // kept meanwhile and show again once another kind of output is selected.
  if (!display) {
    state.volume = volume_;
    state.volumeSettable = true;
    state.outputMuted = outputMuted_;
    state.outputMuteSettable = true;
  }
  return state;
}

CallState DemoHelper::callState() const {
  CallState call;
  call.micInUse = true;
  call.cameraInUse = callCamera_;
  call.micApps = {"com.apple.FaceTime"};
  // The start is a fixed moment, so the call grows older with the demo: 1394 s at creation, 1454 s
  // a minute later.
  call.micSince = std::chrono::duration<double>(callSince_.time_since_epoch()).count();
  if (callCamera_) call.cameraNames = {"FaceTime HD-Kamera"};
  call.app = CallApp::facetime;
  call.appName = "FaceTime";
  call.muted = micMuted_;
  call.actions = std::vector<CallAction>{CallAction::toggleMute, CallAction::toggleCamera, CallAction::leave};
  return call;
}

std::vector<SwitchState> DemoHelper::switchList() const {
  std::vector<SwitchState> list;
  // Goes through all cases rather than switchesOn_, so that switches that are off are listed too.
  for (MacSwitch s : codec::allCases<MacSwitch>()) list.push_back(SwitchState{s, switchesOn_.contains(s), false});
  return list;
}

std::vector<MacShortcut> DemoHelper::shortcutList() const {
  std::vector<MacShortcut> list;
  for (std::size_t i = 0; i < content_.shortcuts.size(); ++i)
    list.push_back(MacShortcut{"demo-" + std::to_string(i), content_.shortcuts[i]});
  return list;
}

MacStatus DemoHelper::macStatus() const {
  const double t = toReferenceSeconds(loop_->wallNow());
  MacStatus status;
  status.battery = 0.76;
  status.charging = false;
  status.storageFree = 312'000'000'000;
  status.storageTotal = 994'000'000'000;
  status.cpu = 0.18 + 0.12 * std::sin(t / 7);
  status.memoryUsed = 11'800'000'000;
  status.memoryTotal = 17'179'869'184;
  status.netIn = 420'000 + 300'000 * std::sin(t / 5);
  status.netOut = 60'000 + 40'000 * std::cos(t * 0.25);
  status.thermal = 0;
  return status;
}

// ---------------------------------------------------------------------------------------------
// Windows

std::vector<DisplayInfo> DemoHelper::displays() const {
  const auto names = content_.displayNamesOrDefaults();
  // Display 2 adjoins the right edge of display 1, and their lower edges align: 458 + 982 = 1440.
  // The second rectangle leaves out a strip at the top, 25 high on display 1 and 33 on display 2.
  return {
      DisplayInfo{1, names[0], Rect{0, 0, 2560, 1440}, Rect{0, 25, 2560, 1415}, true},
      DisplayInfo{2, names[1], Rect{2560, 458, 1512, 982}, Rect{2560, 491, 1512, 949}, false},
  };
}

std::vector<WindowInfo> DemoHelper::makeWindows() const {
  const auto titles = content_.windowTitlesPadded();
  std::vector<WindowInfo> windows;
  for (std::size_t i = 0; i < std::size(kWindows); ++i) {
    const DemoWindow& w = kWindows[i];
    WindowInfo info;
    info.ref = WindowKey{w.pid, w.number};
    info.app = w.app;
    info.bundleID = w.bundleID;
    // Titles go by table position, so kWindows must not have more entries than
    // windowTitlesPadded() returns.
    info.axTitle = titles[i];
    info.frame = w.frame;
    info.displayID = w.display;
    info.minimized = w.minimized;
    windows.push_back(std::move(info));
  }
  return windows;
}

// Carries the complete list and both displays, not a difference, so a receiver needs no earlier
// push to understand it.
WindowSnapshot DemoHelper::snapshot() const { return WindowSnapshot{displays(), windowList_, true, desktopShown_}; }

// Takes the window out of the list first, so each way out has to put it back: at the end when
// minimized, at its old index when no target is found, otherwise at the front.
Message DemoHelper::place(const WindowKey& key, Placement placement) {
  checkNotInPush();
  auto it = std::find_if(windowList_.begin(), windowList_.end(), [&](const WindowInfo& w) { return w.ref == key; });
  if (it == windowList_.end()) return failure("window not found");
  // Kept as an index because erase() invalidates the iterator.
  const auto oldPosition = it - windowList_.begin();
  WindowInfo window = std::move(*it);
  windowList_.erase(it);

  if (placement == Placement::minimize) {
    window.minimized = true;
    windowList_.push_back(std::move(window));
    emit(msg::windows{snapshot()});
    return done();
  }

  // Bringing back a window of a hidden app shows the app's other windows too.
  if (window.hidden.value_or(false)) {
    // The window itself is out of the list at this point, so its own flag is cleared separately
    // below.
    for (auto& other : windowList_) {
      if (other.ref.pid == window.ref.pid) other.hidden = false;
    }
  }
  window.hidden = false;
  // `front` changes only the order and visibility; the frame and display stay.
  if (placement != Placement::front) {
    auto target = placement::target(placement, window, displays());
    if (!target) {
      windowList_.insert(windowList_.begin() + oldPosition, std::move(window));
      return failure("no place for " + std::string(codec::rawValue(placement)));
    }
    window.frame = target->frame;
    window.displayID = target->displayID;
  }
  window.minimized = false;
  windowList_.insert(windowList_.begin(), std::move(window));
  emit(msg::windows{snapshot()});
  return done();
}

// Applies as many entries as it can and replies `done` even when some, or all, find no window.
// Windows that no entry names keep their order relative to each other.
Message DemoHelper::arrange(const std::vector<ArrangedWindow>& arrangement) {
  checkNotInPush();
  const auto screens = displays();
  // Windows already given to an entry. Without it, two entries for the same app could both take
  // one window, and the second would undo the first.
  std::unordered_set<WindowKey> used;
  // Last to first, each shown window to the front: the first entry ends up frontmost.
  for (auto entry = arrangement.rbegin(); entry != arrangement.rend(); ++entry) {
    // A frame that no reply could carry is not applied (only an in-process caller can send one).
    if (!entry->minimized && !isFinite(entry->frame)) continue;
    auto chosen = windowList_.end();
    for (auto it = windowList_.begin(); it != windowList_.end(); ++it) {
      if (!it->bundleID || *it->bundleID != entry->bundleID || used.contains(it->ref)) continue;
      // The app's frontmost unused window is the fallback; an exact title match further back
      // replaces it and ends the search.
      if (chosen == windowList_.end()) chosen = it;
      if (it->title() == entry->title) {
        chosen = it;
        break;
      }
    }
    if (chosen == windowList_.end()) continue;

    WindowInfo window = std::move(*chosen);
    windowList_.erase(chosen);
    used.insert(window.ref);
    window.hidden = false;
    window.minimized = entry->minimized;
    // Goes behind all others and keeps its frame and display; the entry's frame is not read. As
    // entries run last to first, minimized ones end up in reverse order at the back.
    if (entry->minimized) {
      windowList_.push_back(std::move(window));
      continue;
    }
    window.frame = entry->frame;
    // The point that decides the display: the middle of the width, 10 below the top edge. A frame
    // at x 2000, y 500 with width 1400 gives (2700, 510), which is on display 2 although the
    // window starts on display 1.
    const Point probe{entry->frame.x + entry->frame.width * 0.5, entry->frame.y + 10};
    // Remains when the point is on neither display.
    window.displayID = 1;
    for (const auto& screen : screens) {
      if (screen.frame.contains(probe)) {
        window.displayID = screen.id;
        break;
      }
    }
    windowList_.insert(windowList_.begin(), std::move(window));
  }
  emit(msg::windows{snapshot()});
  return done();
}

// ---------------------------------------------------------------------------------------------
// Playback

std::int64_t DemoHelper::currentIndex() const {
  // The constructor guarantees at least one track, so there is no division by zero. The second mod
  // brings a negative index into range: -1 with three tracks gives 2.
  const auto count = static_cast<std::int64_t>(content_.tracks.size());
  return ((index_ % count) + count) % count;
}

const DemoContent::Track& DemoHelper::currentTrack() const {
  return content_.tracks[static_cast<std::size_t>(currentIndex())];
}

// While playing, the time since since_ is added: a base of 42 taken 10 s ago gives 52. In other
// states the base alone counts.
double DemoHelper::position() const {
  double seconds = positionBase_;
  if (state_ == PlaybackState::playing) seconds += std::chrono::duration<double>(loop_->wallNow() - since_).count();
  return std::min(seconds, currentTrack().duration);
}

NowPlaying DemoHelper::nowPlaying() const {
  const auto i = currentIndex();
  const auto& track = currentTrack();
  NowPlaying now;
  now.player = Player::music;
  now.state = state_;
  now.title = track.title;
  now.artist = track.artist;
  now.album = track.album;
  now.duration = track.duration;
  now.position = position();
  now.shuffle = shuffle_;
  now.repeatMode = repeatMode_;
  // Favorites are kept by place in the playlist, so two tracks with the same title are marked
  // separately.
  now.favorited = favorites_.contains(i);
  now.trackID = "demo-" + std::to_string(i);
  now.access = PlayerAccess::allowed;
  now.ownVolume = playerVolume_;
  return now;
}

// Both values have to change together: a new base with the old since_ would count the time already
// played once more.
void DemoHelper::restartClock(double base) {
  positionBase_ = base;
  since_ = loop_->wallNow();
}

void DemoHelper::playerCommand(const PlayerCommand& command) {
  checkNotInPush();
  std::visit(
      [this](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, PlayerCommand::shuffle>) {
          shuffle_ = c.value;
        } else if constexpr (std::is_same_v<C, PlayerCommand::repeatMode>) {
          repeatMode_ = c.value;
        } else if constexpr (std::is_same_v<C, PlayerCommand::seek>) {
          // A NaN from an in-process caller would survive the clamp and poison every later reply.
          const double seconds = std::isfinite(c.seconds) ? c.seconds : 0.0;
          // A seek changes the position only; a paused player stays paused.
          restartClock(std::clamp(seconds, 0.0, currentTrack().duration));
        } else if constexpr (std::is_same_v<C, PlayerCommand::favorite>) {
          if (c.value) {
            favorites_.insert(currentIndex());
          } else {
            favorites_.erase(currentIndex());
          }
        } else if constexpr (std::is_same_v<C, PlayerCommand::ownVolume>) {
          playerVolume_ = std::clamp<std::int64_t>(c.value, 0, 100);
        } else if constexpr (std::is_same_v<C, PlayerCommand::playPause>) {
          // Has to run before the state flips, because position() depends on it. Pausing folds the
          // time played into the base; resuming sets since_ to now, so that the pause is not
          // counted.
          restartClock(position());
          state_ = state_ == PlaybackState::playing ? PlaybackState::paused : PlaybackState::playing;
        } else if constexpr (std::is_same_v<C, PlayerCommand::next>) {
          skip(1);
        } else if constexpr (std::is_same_v<C, PlayerCommand::previous>) {
          // With four tracks, `previous` at 3.5 s into the first one restarts it, and at 2 s it
          // goes to the fourth.
          if (position() > 3) {
            restartClock(0);
          } else {
            skip(-1);
          }
        } else {
          // sizeof(C) makes the condition depend on the type, so it fails only when a command
          // without a branch gets here.
          static_assert(!sizeof(C), "unhandled player command");
        }
      },
      command.value);
  // Runs after every command, as many of them move the end or stop playback. For the others, such
  // as shuffle, the delay is worked out afresh from position(), so the end stays put, save for the
  // half-second minimum.
  scheduleTrackEnd();
}

// Sets no timer: the callers here run scheduleTrackEnd() afterwards, and a direct caller has to do
// the same. A stopped player starts playing, a paused one stays paused on the new track.
void DemoHelper::skip(std::int64_t by) {
  // With four tracks, the current index 1 and `by` -3: 1 - 3 = -2, and -2 + 4 = 2, the third
  // track.
  const auto m = std::max<std::int64_t>(1, static_cast<std::int64_t>(content_.tracks.size()));
  // C++'s % keeps the dividend's sign, hence the second mod; reducing `by` first avoids overflow.
  index_ = ((currentIndex() + by % m) % m + m) % m;
  restartClock(0);
  if (state_ == PlaybackState::stopped) state_ = PlaybackState::playing;
}

void DemoHelper::scheduleTrackEnd() {
  // Raised before the state check, so that pausing silences the outstanding timer too.
  const auto g = ++generation_;
  if (state_ != PlaybackState::playing) return;
  // 158 s for a track of 200 s at position 42. The minimum of 0.5 s keeps tracks of zero length
  // from following each other without a pause.
  const double delay = std::max(0.5, currentTrack().duration - position());
  // Never cancelled: a newer generation silences this one when it fires.
  loop_->postAfter(delayFor(delay), [weak = weak_from_this(), g] {
    // The weak reference lets the demo helper be destroyed while a timer is outstanding; the timer
    // then does nothing.
    if (auto self = weak.lock()) self->trackEnded(g);
  });
}

void DemoHelper::trackEnded(std::int64_t generation) {
  checkNotInPush();
  // A timer from before the latest command or track change carries an older number and ends here,
  // so one track end cannot skip twice.
  if (generation != generation_ || state_ != PlaybackState::playing) return;
  if (repeatMode_ == RepeatMode::one) {
    restartClock(0);
  } else {
    std::int64_t step = 1;
    if (shuffle_) {
      const auto count = static_cast<std::uint64_t>(content_.tracks.size());
      // The number of other tracks. With five, the draw is 0 to 3 and the step 1 to 4, which never
      // wraps back to the same track; with two the step is 1, and with one the track repeats. The
      // `% u` keeps the step in range even if a supplied source exceeds its bound.
      const std::uint64_t u = count >= 3 ? count - 1 : 1;
      step = 1 + static_cast<std::int64_t>(random_(u) % u);
    }
    skip(step);
  }
  emit(msg::nowPlaying{nowPlaying()});
  // Each timer fires once, so without this the player would stay at the end of the new track.
  scheduleTrackEnd();
}

// Silences the outstanding timer and sets no new one: the position then runs up to the track's
// duration and stays there until something calls scheduleTrackEnd() again.
void DemoHelper::bumpGeneration() { ++generation_; }

}  // namespace brevanto
