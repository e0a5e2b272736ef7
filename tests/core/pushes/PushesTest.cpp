// What is pushed, to whom, and what a closing connection takes with it.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "PushFixture.h"

namespace brevanto::testing {
namespace {

// What the model's system-mute closure answers; the fakes' audio control answers at once.
ErrorText systemMuteAnswer(CallMonitor& call, bool muted) {
    // Two layers of "nothing": the outer optional stays empty if the callback is never called,
    // while an answer without an error is itself an empty ErrorText. The callback writes to this
    // local, so it has to be called before the function returns.
    std::optional<ErrorText> answer;
    call.setSystemMicMuted(muted, [&answer](ErrorText error) { answer = std::move(error); });
    EXPECT_TRUE(answer) << "no answer";
    return answer.value_or(ErrorText("no answer"));
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const ClientID kA{1}, kB{2}, kC{3};

class PushesTest : public PushFixture {
protected:
    // Three connected phones: A watches levels and windows, B watches windows, C nothing.
    void connectThree() {
        // This must come first: the server that hello uses is made only when the model asks for
        // one.
        startModel();
        hello(kA);
        hello(kB);
        hello(kC);
        request(msg::watchLevels{true}, kA);
        request(msg::watchWindows{true}, kA);
        request(msg::watchWindows{true}, kB);
        // Both lists start empty, so later counts cover only what the test itself causes. The
        // server's pushCalls is not reset here.
        server->sent.clear();
        events->clear();
    }
    // desktopShown is the field by which tests tell one snapshot from another.
    WindowSnapshot snapshot(bool shown) {
        WindowSnapshot s;
        s.accessibilityTrusted = true;
        s.desktopShown = shown;
        return s;
    }
};

TEST_F(PushesTest, StatePushesReachEveryConnection) {
    connectThree();
    NowPlaying np;
    np.title = "Song";
    np.state = PlaybackState::playing;
    // The tests call the fakes' onChange callbacks directly, in place of a monitor that noticed
    // something.
    nowPlaying->onChange(np);
    CallState callState;
    callState.micInUse = true;
    call->onChange(callState);
    switches->onChange({{MacSwitch::darkMode, true, false}});
    // Audio works the other way round: the fake's state is changed first, then the model is told
    // to look. The volume goes from the fixture's 0.5 to 0.25, which makes it news.
    audio->state.volume = 0.25f;
    model->audioChanged();

    for (ClientID client : {kA, kB, kC}) {
        SCOPED_TRACE(client.raw);
        EXPECT_THAT(server->received<msg::nowPlaying>(client), ElementsAre(msg::nowPlaying{np}));
        EXPECT_THAT(server->received<msg::call>(client), ElementsAre(msg::call{callState}));
        EXPECT_EQ(server->received<msg::switches>(client).size(), 1u);
        ASSERT_EQ(server->received<msg::audio>(client).size(), 1u);
        EXPECT_EQ(server->received<msg::audio>(client)[0].value.volume, 0.25f);
    }
    // The model also keeps the switch states it pushed.
    EXPECT_EQ(model->switchStates->size(), 1u);
}

TEST_F(PushesTest, WindowsAndLevelsReachExactlyTheirWatchers) {
    connectThree();
    const SoundBands bands{0.1f, 0.2f, 0.3f, std::nullopt};
    meter->onLevel(0.5f, true, bands);
    windows->onChange(snapshot(true));

    EXPECT_THAT(server->received<msg::level>(kA), ElementsAre(msg::level{0.5f, true, bands}));
    EXPECT_THAT(server->received<msg::level>(kB), IsEmpty());
    EXPECT_THAT(server->received<msg::level>(kC), IsEmpty());
    EXPECT_THAT(server->received<msg::windows>(kA), ElementsAre(msg::windows{snapshot(true)}));
    EXPECT_THAT(server->received<msg::windows>(kB), ElementsAre(msg::windows{snapshot(true)}));
    EXPECT_THAT(server->received<msg::windows>(kC), IsEmpty());
    // One level frame for A and two window frames, for A and B, make 3.
    EXPECT_EQ(server->sent.size(), 3u) << "one frame per watcher, none to all";
}

TEST_F(PushesTest, ALevelAlwaysCarriesItsBands) {
    connectThree();
    // Silence with empty bands is the case most easily mistaken for "no bands"; the message must
    // still carry them.
    meter->onLevel(0.0f, false, SoundBands{});
    ASSERT_EQ(server->received<msg::level>(kA).size(), 1u);
    EXPECT_TRUE(server->received<msg::level>(kA)[0].bands.has_value());
}

TEST_F(PushesTest, AClosingConnectionTakesItsWatchesWithIt) {
    connectThree();
    int connectedNotes = 0;
    // Subscribed after the three hellos, so only the closings below are counted.
    auto subscription = model->connected.subscribe([&](const auto&) { ++connectedNotes; });
    // A now watches all three kinds, and is the only watcher of music and levels.
    request(msg::watchMusic{true}, kA);
    events->clear();

    close(kA);
    EXPECT_EQ(model->connected->count(kA), 0u);
    EXPECT_EQ(model->connected->size(), 2u);
    EXPECT_EQ(connectedNotes, 1);
    EXPECT_FALSE(model->watchers().any(Watchers::Kind::music));
    EXPECT_FALSE(model->watchers().any(Watchers::Kind::levels));
    EXPECT_EQ(model->watchers().of(Watchers::Kind::windows), std::set<ClientID>{kB});
    // B still watches windows, so the window control is told true again, and the timers stay fast,
    // which is why no "call.start" appears.
    EXPECT_THAT(events->calls(), ElementsAre("nowPlaying.watching false", "windows.watch true"));

    server->sent.clear();
    meter->onLevel(0.5f, false, SoundBands{});
    windows->onChange(snapshot(false));
    EXPECT_EQ(server->countOf<msg::level>(), 0u);
    // B watches windows but not levels, so of the two reports only the window one produces a
    // frame.
    EXPECT_EQ(server->sent.size(), 1u);
    EXPECT_EQ(server->sent[0].to, kB);

    // A connection the model never saw still notifies, and takes nothing.
    close(ClientID{99});
    EXPECT_EQ(connectedNotes, 2);
    EXPECT_EQ(model->connected->size(), 2u);
}

TEST_F(PushesTest, TheLastLevelWatcherClosingStopsTheMeterAnotherKeepsIt) {
    defaults->set("levelMeter", true);
    connectThree();
    // A watches levels already, so B is the second watcher and either one alone should keep the
    // meter running.
    request(msg::watchLevels{true}, kB);
    ASSERT_TRUE(meter->running());

    close(kA);
    EXPECT_TRUE(meter->running());
    close(kB);
    EXPECT_FALSE(meter->running());
    EXPECT_TRUE(events->has("log: [meter] stopped"));
}

TEST_F(PushesTest, WithoutAServerNothingIsPushedAndNothingBreaks) {
    // Set before connectThree, because the flag is read when the model asks for its server.
    serverAvailable = false;
    connectThree();
    call->onChange(CallState{});
    meter->onLevel(0.5f, false, SoundBands{});
    windows->onChange(snapshot(true));
    audio->state.volume = 0.75f;
    model->audioChanged();
    // pushCalls counts attempts and was not reset by connectThree, so this covers the hellos and
    // watch requests too.
    EXPECT_EQ(server->pushCalls, 0);
}

// --- the audio state ---

TEST_F(PushesTest, AnAudioReportWithNoVisibleChangePushesNothing) {
    connectThree();
    // Even the first report after the start pushes nothing: the model already knows this state and
    // compares against it.
    model->audioChanged();
    model->audioChanged();
    EXPECT_EQ(server->pushCalls, 0);
    audio->state.outputMuted = true;
    model->audioChanged();
    model->audioChanged();
    // Frames are counted per connection, so one push to three phones gives 3. Had the repeated
    // report been pushed as well, there would be 6.
    EXPECT_EQ(server->countOf<msg::audio>(), 3u) << "one push, to each of three phones";
}

TEST_F(PushesTest, TheMetersOwnDeviceIsNeverSentAndTheMeterSettingIsAlwaysPresent) {
    startModel();
    const AudioState state = model->currentAudioState();
    // The fixture lists two outputs and two inputs. The "Brevanto level" device, number 9 in both
    // lists, is left out, so one of each remains.
    ASSERT_EQ(state.outputs.size(), 1u);
    EXPECT_EQ(state.outputs[0].name, "Speakers");
    ASSERT_EQ(state.inputs.size(), 1u);
    EXPECT_EQ(state.inputs[0].name, "Microphone");
    // A meter that is switched off is reported as false, not as a missing value.
    EXPECT_EQ(state.levelMeter, std::optional<bool>(false));
    // No reading has found a route yet, so this field, unlike the meter's, is absent.
    EXPECT_FALSE(state.musicAirPlay.has_value());
}

TEST_F(PushesTest, MusicOnSpeakersDrivesTheVolumeFieldsUnlessSpotifyPlays) {
    startModel();
    hello(kA);
    const MusicAirPlay kitchen{{"Kitchen"}, 0.3f, true, false};
    musicReads(kitchen);
    // The Mac's own output is made unsettable so that the true values below can only come from the
    // route.
    audio->state.volumeSettable = false;
    audio->state.outputMuteSettable = false;

    AudioState state = model->currentAudioState();
    EXPECT_EQ(state.musicAirPlay, kitchen);
    // The route's 0.3 replaces the Mac's 0.5.
    EXPECT_EQ(state.volume, std::optional<float>(0.3f));
    EXPECT_TRUE(state.volumeSettable);
    EXPECT_EQ(state.outputMuted, std::optional<bool>(true));
    EXPECT_TRUE(state.outputMuteSettable);
    EXPECT_TRUE(state.musicSpeakers.has_value());
    EXPECT_TRUE(state.headphones.has_value());

    NowPlaying spotify;
    spotify.player = Player::spotify;
    spotify.state = PlaybackState::playing;
    // The model asks the engine what is playing whenever it builds the state, so no onChange is
    // needed here.
    nowPlaying->playing = spotify;
    state = model->currentAudioState();
    EXPECT_EQ(state.musicAirPlay, kitchen) << "the route stays visible";
    // Back to the Mac's own volume of 0.5, together with the unsettable flag given to it above.
    EXPECT_EQ(state.volume, std::optional<float>(0.5f));
    EXPECT_FALSE(state.volumeSettable);
}

TEST_F(PushesTest, NowPlayingPushesAudioToOnlyWhenMusicIsOnSpeakers) {
    connectThree();
    NowPlaying spotify;
    spotify.player = Player::spotify;
    spotify.state = PlaybackState::playing;
    nowPlaying->playing = spotify;
    nowPlaying->onChange(spotify);
    // Without a route the volume is the Mac's whoever plays, so the audio state has not changed.
    EXPECT_EQ(server->countOf<msg::audio>(), 0u);

    // Music on speakers: Spotify playing hands the volume back to the Mac.
    nowPlaying->playing.reset();
    musicReads(MusicAirPlay{{"Kitchen"}, 0.3f, false, false});
    // The reading pushes audio itself when it finds the route; those frames must not be counted
    // below.
    server->sent.clear();
    nowPlaying->playing = spotify;
    nowPlaying->onChange(spotify);
    // Two pushes to three phones: frames 0 to 2 carry the now-playing state, frames 3 to 5 the
    // audio state.
    ASSERT_EQ(server->sent.size(), 6u);
    EXPECT_TRUE(server->sent[0].message.is<msg::nowPlaying>());
    EXPECT_TRUE(server->sent[3].message.is<msg::audio>()) << "the now-playing push goes first";
    EXPECT_EQ(server->received<msg::audio>(kA)[0].value.volume, std::optional<float>(0.5f));
}

TEST_F(PushesTest, ANewDefaultOutputRestartsARunningMeterBeforeThePush) {
    defaults->set("levelMeter", true);
    connectThree();
    ASSERT_TRUE(meter->running());
    audio->state.outputs.push_back(device(5, "Headphones"));
    // The default output moves from device 1 to device 5, and that change is what restarts the
    // meter.
    audio->state.defaultOutput = 5;
    model->audioChanged();
    EXPECT_THAT(events->events,
                ElementsAre("meter.stop", "log: [meter] stopped", "meter.start", "log: [meter] started"));
    EXPECT_EQ(server->countOf<msg::audio>(), 3u);
    EXPECT_TRUE(meter->running());
}

TEST_F(PushesTest, ANewDefaultOutputWithTheMeterOffOnlyPushes) {
    connectThree();
    // Device 7 is not in the list of outputs; a different number is enough to count as a change. A
    // watches levels, but the meter setting is off, so there is no meter to restart.
    audio->state.defaultOutput = 7;
    model->audioChanged();
    EXPECT_THAT(events->events, IsEmpty());
    EXPECT_EQ(server->countOf<msg::audio>(), 3u);
}

TEST_F(PushesTest, AMeterThatCannotRestartStaysStopped) {
    defaults->set("levelMeter", true);
    connectThree();
    // Set once the meter is running, so the first start succeeded and only the restart fails.
    meter->startError = "no capture device";
    audio->state.defaultOutput = 7;
    model->audioChanged();
    EXPECT_FALSE(meter->running());
    EXPECT_TRUE(events->has("log: [meter] could not start: no capture device"));
    // The failed restart must not hold back the audio push.
    EXPECT_EQ(server->countOf<msg::audio>(), 3u);
}

// --- calls and the system microphone ---

TEST_F(PushesTest, TheCallLineComesBeforeThePush) {
    struct Row {
        CallState state;
        std::string line;
    };
    CallState teams;
    teams.micInUse = true;
    teams.cameraInUse = true;
    teams.appName = "Microsoft Teams";
    teams.muted = false;
    teams.handRaised = true;
    CallState unknown;
    unknown.micInUse = true;
    // A value that is not known prints as "-" for the name and the hand and as "?" for muted. The
    // camera is always a plain true or false.
    const std::vector<Row> table = {
        {teams, "[call] in call Microsoft Teams muted false camera true hand true"},
        {unknown, "[call] in call - muted ? camera false hand -"},
        {CallState{}, "[call] no call - muted ? camera false hand -"},
    };
    connectThree();
    for (const auto& row : table) {
        // Both lists are cleared for each row, so the one line and the three frames belong to this
        // report alone.
        events->clear();
        server->sent.clear();
        call->onChange(row.state);
        EXPECT_EQ(events->logs(), std::vector<std::string>{row.line});
        EXPECT_EQ(server->countOf<msg::call>(), 3u);
    }
}

TEST_F(PushesTest, TheSystemMicrophoneGoesThroughAudioControl) {
    startModel();
    audio->state.micMuted = true;
    EXPECT_EQ(call->systemMicMuted(), std::optional<bool>(true));
    audio->state.micMuted.reset();
    // An unknown mute state is passed on as unknown, not turned into false.
    EXPECT_EQ(call->systemMicMuted(), std::nullopt);

    EXPECT_EQ(systemMuteAnswer(*call, true), std::nullopt);
    EXPECT_EQ(audio->lastInputMute, std::optional<bool>(true));
    audio->inputMuteError = "audio: status -50";
    EXPECT_EQ(systemMuteAnswer(*call, false), ErrorText("audio: status -50"));

    // The fixture still holds the call monitor, so the closures outlive the model. They must then
    // answer with an error, or with nothing, instead of reaching for the model.
    model.reset();
    EXPECT_EQ(systemMuteAnswer(*call, true), ErrorText("helper gone"));
    EXPECT_EQ(call->systemMicMuted(), std::nullopt);
}

// --- values that cannot be encoded ---

TEST_F(PushesTest, ANaNPushIsNotSentAndLaterPushesStillGo) {
    defaults->set("levelMeter", true);
    connectThree();
    const float nan = std::numeric_limits<float>::quiet_NaN();

    meter->onLevel(nan, false, SoundBands{});
    meter->onLevel(0.5f, false, SoundBands{});
    // The level that cannot be encoded is dropped on its own; the next one arrives as if nothing
    // had happened.
    EXPECT_THAT(server->received<msg::level>(kA), ElementsAre(msg::level{0.5f, false, SoundBands{}}));

    audio->state.volume = nan;
    model->audioChanged();
    EXPECT_EQ(server->countOf<msg::audio>(), 0u);
    audio->state.volume = 0.4f;
    model->audioChanged();
    ASSERT_EQ(server->received<msg::audio>(kC).size(), 1u);
    EXPECT_EQ(server->received<msg::audio>(kC)[0].value.volume, std::optional<float>(0.4f));

    // A now-playing value that cannot be encoded still lets its audio push go.
    musicReads(MusicAirPlay{{"Kitchen"}, 0.3f, false, false});
    // The first frame was the volume of 0.4, the second is the Kitchen route found by this
    // reading.
    ASSERT_EQ(server->received<msg::audio>(kC).size(), 2u);
    audio->state.micMuted = true;  // news for that push to carry
    NowPlaying broken;
    broken.duration = std::numeric_limits<double>::infinity();
    nowPlaying->onChange(broken);
    EXPECT_EQ(server->countOf<msg::nowPlaying>(), 0u);
    // The third frame carries the new micMuted. It was sent by the same report whose now-playing
    // push failed just before.
    EXPECT_EQ(server->received<msg::audio>(kC).size(), 3u);
}

TEST_F(PushesTest, AServerThatThrowsOnANaNDoesNotStopThePushesAfterIt) {
    connectThree();
    // From here the server throws on a value it cannot encode, where the test before had it merely
    // drop the frame. The exception must not escape into the callbacks below.
    server->throwOnEncodeError = true;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    musicReads(MusicAirPlay{{"Kitchen"}, 0.3f, false, false});
    server->sent.clear();
    audio->state.micMuted = true;  // news for the audio push after the failed one
    NowPlaying broken;
    broken.position = std::nan("");
    nowPlaying->onChange(broken);
    // The list was cleared after the reading, so this one frame is the push that followed the
    // throw.
    EXPECT_EQ(server->received<msg::audio>(kA).size(), 1u) << "the audio push after the failed one went out";

    windows->onChange(WindowSnapshot{});
    meter->onLevel(nan, false, SoundBands{});
    meter->onLevel(0.5f, false, SoundBands{});
    // Only the 0.5 arrives: the throw for the level before it must leave the model able to push
    // again.
    EXPECT_EQ(server->received<msg::level>(kA).size(), 1u);
    // One push to the two window watchers, A and B.
    EXPECT_EQ(server->countOf<msg::windows>(), 2u);
}

}  // namespace
}  // namespace brevanto::testing
