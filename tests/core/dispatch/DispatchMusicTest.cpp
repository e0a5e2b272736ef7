// The rows with logic of their own: the volume and mute path, the output, the speaker set,
// repair, revive and the headphones.
#include <gmock/gmock.h>

#include "DispatchFixture.h"

namespace brevanto::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A route as Music would report it. The volume of 0.3 is the baseline that later checks compare
// with to see whether the stored value moved; leaving out macListening means it is unknown.
MusicAirPlay route(std::vector<std::string> speakers, std::optional<bool> macListening = std::nullopt) {
    MusicAirPlay value;
    value.speakers = std::move(speakers);
    value.volume = 0.3f;
    value.macListening = macListening;
    return value;
}

// MARK: volume and mute

TEST_F(DispatchTest, VolumeGoesToMusicWhileItPlaysToSpeakers) {
    // A stored route with a speaker is what sends the volume to Music. The delay is set only
    // afterwards, so the reading itself takes no virtual time.
    musicReads(route({"Kitchen"}), std::nullopt);
    recorder->delay = kOperationTime;
    auto replies = start(msg::volumeSet{0.8f});
    // The stored value changes before the script runs.
    EXPECT_FLOAT_EQ(music().route()->volume, 0.8f);
    // Exactly the operation's 1500 µs pass, and the answer carries that measured time.
    loop->advanceBy(kOperationTime);
    EXPECT_THAT(*replies, ElementsAre(Message(msg::done{1500})));
    EXPECT_THAT(calls(), ElementsAre("scripts.setMusicVolume 0.8"));
}

TEST_F(DispatchTest, MusicVolumeFailureIsPrefixedAndNotPutBack) {
    musicReads(route({"Kitchen"}), std::nullopt);
    recorder->errors["scripts.setMusicVolume"] = "AppleScript error -1728";
    EXPECT_EQ(send(msg::volumeSet{0.1f}), Message(msg::failure{"music volume: AppleScript error -1728"}));
    // The new value stays although the script failed; 0.3 would mean it had been put back.
    EXPECT_FLOAT_EQ(music().route()->volume, 0.1f);
    EXPECT_THAT(linesStarting("[cmd]"), ElementsAre(commandLine("volumeSet", "music volume: AppleScript error -1728", 0)));
}

// Spotify playing outranks a stored Music route: the volume goes to the Mac's output, and Music's
// stored 0.3 stays untouched.
TEST_F(DispatchTest, VolumeGoesToTheOutputWhileSpotifyPlays) {
    musicReads(route({"Kitchen"}), std::nullopt);
    NowPlaying playing;
    playing.player = Player::spotify;
    playing.state = PlaybackState::playing;
    nowPlaying->playing = playing;
    EXPECT_EQ(send(msg::volumeSet{0.25f}), Message(msg::done{0}));
    EXPECT_THAT(calls(), ElementsAre("audio.setVolume 0.25"));
    EXPECT_FLOAT_EQ(music().route()->volume, 0.3f);

    // Spotify paused: Music's route counts again.
    playing.state = PlaybackState::paused;
    // The engine holds its own copy, so the changed state has to be assigned again.
    nowPlaying->playing = playing;
    calls().clear();
    send(msg::volumeSet{0.25f});
    EXPECT_THAT(calls(), ElementsAre("scripts.setMusicVolume 0.25"));
}

TEST_F(DispatchTest, MusicMutePushesAudioWhateverTheOutcome) {
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        // The reading's own push: the phones were told Music is not muted.
        musicReads(route({"Kitchen"}), std::nullopt);
        // Errors outlast a call, so they are cleared to keep one pass from deciding the next.
        recorder->errors.clear();
        if (failing) recorder->errors["scripts.setMusicMute"] = "no";
        const Message reply = send(msg::outputMuteSet{true});
        EXPECT_EQ(reply, failing ? Message(msg::failure{"music mute: no"}) : Message(msg::done{0}));
        EXPECT_TRUE(music().route()->muted);
        // Exactly one push: musicReads has already dropped those caused by its reading.
        ASSERT_EQ(server->pushes.size(), 1u);
        EXPECT_TRUE(server->pushes[0].is<msg::audio>());
    }
    // musicReads clears the calls on each pass, so these two checks see the failing pass only.
    // Mute must go to Music and not also to the output.
    EXPECT_THAT(calls(), Contains("scripts.setMusicMute true"));
    EXPECT_THAT(calls(), ::testing::Not(Contains("audio.setOutputMuted true")));
}

// MARK: output

TEST_F(DispatchTest, OutputSetWhileMusicIsOnSpeakersStillRoutesMusicBackAfterAFailure) {
    // The two steps are independent: the output is tried first, and Music is taken off its
    // speakers even though that failed. The answer is then the output's error.
    musicReads(route({"Kitchen"}), std::nullopt);
    recorder->errors["audio.setDefaultOutput"] = "audio: -50";
    EXPECT_EQ(send(msg::outputSet{9}), Message(msg::failure{"audio: -50"}));
    // An empty speaker list is Music's Mac-only script.
    EXPECT_THAT(calls(), ElementsAre("audio.setDefaultOutput 9", "scripts.setMusicSpeakers [] keepMac false"));
    EXPECT_THAT(linesStarting("[airplay] music back to the Mac"), ElementsAre("[airplay] music back to the Mac"));
    EXPECT_THAT(linesStarting("[cmd]"), ElementsAre(commandLine("outputSet", "audio: -50", 0)));
}

TEST_F(DispatchTest, OutputSetAnswersTheRouteErrorWhenOnlyTheRouteFailed) {
    // No route is known here; a selected speaker in the list is enough to count as Music playing
    // away from the Mac.
    musicReads(std::nullopt, std::vector<AirPlaySpeaker>{speaker("Den", true)});
    recorder->errors["scripts.setMusicSpeakers"] = "AppleScript error -1728: gone";
    EXPECT_EQ(send(msg::outputSet{4}), Message(msg::failure{"music back to the Mac: AppleScript error -1728: gone"}));
    EXPECT_THAT(linesStarting("[airplay] music back to the Mac"),
                ElementsAre("[airplay] music back to the Mac: AppleScript error -1728: gone"));
    // A failed route leaves no wish behind.
    EXPECT_FALSE(music().wish());
    // The count must return to zero after a failure too, or later requests would believe that a
    // change is still running.
    EXPECT_EQ(music().changesUnderWay(), 0);
}

TEST_F(DispatchTest, OutputSetWithMusicOnTheMacOnlySetsTheOutput) {
    // The speaker is known but not selected, so there is nothing to bring back and no script runs.
    musicReads(std::nullopt, std::vector<AirPlaySpeaker>{speaker("Den", false)});
    EXPECT_EQ(send(msg::outputSet{4}), Message(msg::done{0}));
    EXPECT_THAT(linesStarting("[airplay]"), IsEmpty());
}

TEST_F(DispatchTest, OutputSetFollowsAnEmptyWishOverAStoredRoute) {
    musicReads(route({"Kitchen"}), std::nullopt);
    // A change back to the Mac is still waiting for Music: its wish counts, not the stored route.
    ErrorCompletion pending;
    // The starter only keeps the completion, which holds the change open with an empty wish while
    // the stored route still names Kitchen.
    music().change({}, [&pending](ErrorCompletion done) { pending = std::move(done); }, [](ErrorText) {});
    EXPECT_EQ(send(msg::outputSet{4}), Message(msg::done{0}));
    EXPECT_THAT(linesStarting("[airplay]"), IsEmpty());
    // Ends the change that was held open, so none is left under way at teardown.
    pending(std::nullopt);
}

// MARK: speaker set

TEST_F(DispatchTest, SpeakerSetKeepsOneEntryAndSortsTheList) {
    // Kitchen is already selected, so asking for it again must not list it twice. Bath is not
    // selected and stays out, and the result is sorted although the reading had Kitchen first.
    musicReads(std::nullopt, std::vector<AirPlaySpeaker>{speaker("Kitchen", true), speaker("Bath", false),
                                                         speaker("Den", true)});
    EXPECT_EQ(send(msg::musicSpeakerSet{"Kitchen", true}), Message(msg::done{0}));
    EXPECT_THAT(calls(), ElementsAre("scripts.setMusicSpeakers [Den,Kitchen] keepMac false"));
    EXPECT_THAT(linesStarting("[airplay]"), ElementsAre("[airplay] music speakers set to Den, Kitchen"));
}

TEST_F(DispatchTest, SpeakerSetSwitchesOneSpeakerAloneWhenTheMacListensAsTheMeterWants) {
    // A phone is connected, so the reading after the change asks Music; its answer disagrees
    // with the fresh wish and is dropped.
    model->connected.mutate([](auto& phones) { phones[ClientID{1}] = "Phone"; });
    model->levelMeterOn.set(true);
    // The Mac listens and the meter is on, so the two agree and one speaker can be switched
    // without resending the whole set. musicReads puts the connected phones back as it found them,
    // so the phone added above still counts.
    musicReads(route({"Den"}, true), std::vector<AirPlaySpeaker>{speaker("Den", true), speaker("Kitchen", false)});
    EXPECT_EQ(send(msg::musicSpeakerSet{"Kitchen", true}), Message(msg::done{0}));
    EXPECT_THAT(calls(), ElementsAre("scripts.selectSpeaker Kitchen true", "scripts.musicRoute", "scripts.musicSpeakers"));
    EXPECT_THAT(linesStarting("[airplay]"),
                ElementsAre("[airplay] music speakers set to Den, Kitchen (Kitchen joined alone)"));
    // The route follows at once.
    EXPECT_EQ(music().route()->speakers, (std::vector<std::string>{"Den", "Kitchen"}));
    EXPECT_TRUE((*music().speakers())[1].selected);

    calls().clear();
    clearLines();
    // Starts from the Den and Kitchen that the first request left behind; taking Den away leaves
    // Kitchen.
    send(msg::musicSpeakerSet{"Den", false});
    EXPECT_THAT(calls(), ElementsAre("scripts.selectSpeaker Den false", "scripts.musicRoute", "scripts.musicSpeakers"));
    EXPECT_THAT(linesStarting("[airplay]"), ElementsAre("[airplay] music speakers set to Kitchen (Den left alone)"));
}

// Switching one speaker alone needs a known route, a Mac listening state equal to the meter, and
// no change under way. Each row breaks one of these, and the full set is sent instead.
TEST_F(DispatchTest, SpeakerSetIsNotAloneWhenTheMacListeningDiffersOrARouteChangeRuns) {
    // routing is the number of changes held open during the request, and routeKnown false makes
    // the reading return no route at all.
    struct Row {
        std::string label;
        bool meter;
        std::optional<bool> macListening;
        int routing;
        bool routeKnown;
    };
    // In the fourth row the meter and the Mac agree, so the open change alone forces the full set;
    // in the last row it is the missing route alone.
    const std::vector<Row> rows = {
        {"meter on, Mac not listening", true, false, 0, true},
        {"meter on, listening unknown", true, std::nullopt, 0, true},
        {"meter off, Mac listening", false, true, 0, true},
        {"a change under way", false, false, 1, true},
        {"no route", false, false, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        model->levelMeterOn.set(row.meter);
        // Read once the last row's wish has run out.
        loop->advanceBy(seconds(4.0));
        // Den is selected in the speaker list in all rows, so the starting set is known even
        // without a route.
        musicReads(row.routeKnown ? std::optional(route({"Den"}, row.macListening)) : std::nullopt,
                   std::vector<AirPlaySpeaker>{speaker("Den", true)});
        // A change still waiting for Music.
        ErrorCompletion pending;
        for (int i = 0; i < row.routing; ++i) {
            music().change({"Den"}, [&pending](ErrorCompletion done) { pending = std::move(done); }, [](ErrorText) {});
        }
        calls().clear();
        send(msg::musicSpeakerSet{"Kitchen", true});
        // keepMac follows the meter and not the present listening state: with the meter off and
        // the Mac listening it is false.
        EXPECT_THAT(calls(), ElementsAre("scripts.setMusicSpeakers [Den,Kitchen] keepMac " +
                                         std::string(row.meter ? "true" : "false")));
        // Set only in the row that opened a change; ending it keeps the next row from starting
        // with one under way.
        if (pending) pending(std::nullopt);
    }
}

TEST_F(DispatchTest, SpeakerSetStartsFromTheWish) {
    // Kitchen is the last reading, so the expected lists below show whether the request started
    // from the wish or from this stale value.
    musicReads(std::nullopt, std::vector<AirPlaySpeaker>{speaker("Kitchen", true)});
    // A change to Bath and Den went through, and Music has not been read since; long ago.
    music().change({"Bath", "Den"}, [](ErrorCompletion done) { done(std::nullopt); }, [](ErrorText) {});
    loop->advanceBy(seconds(10.0));
    // The wish of Bath and Den minus Den leaves Bath. Starting from the reading would have sent
    // Kitchen, and ten seconds without a new reading do not change that.
    send(msg::musicSpeakerSet{"Den", false});
    EXPECT_THAT(calls(), ElementsAre("scripts.setMusicSpeakers [Bath] keepMac false"));

    calls().clear();
    clearLines();
    // Asserted first because the next line dereferences the wish.
    ASSERT_TRUE(music().wish());
    ASSERT_EQ(music().wish()->speakers, std::set<std::string>{"Bath"});
    // Removing the last speaker leaves an empty set, which is sent as an empty list and logged as
    // the Mac.
    send(msg::musicSpeakerSet{"Bath", false});
    EXPECT_THAT(calls(), ElementsAre("scripts.setMusicSpeakers [] keepMac false"));
    EXPECT_THAT(linesStarting("[airplay]"), ElementsAre("[airplay] music speakers set to the Mac"));
}

TEST_F(DispatchTest, SpeakerSetFailureIsPrefixedAndStillLogged) {
    // Nothing has been read, so the set starts empty and holds only Den after the request.
    recorder->errors["scripts.setMusicSpeakers"] = "AppleScript error Den is busy";
    EXPECT_EQ(send(msg::musicSpeakerSet{"Den", true}),
              Message(msg::failure{"music speakers: AppleScript error Den is busy"}));
    EXPECT_THAT(linesStarting("[airplay]"), ElementsAre("[airplay] music speakers set to Den"));
    // A failed change must not serve as the starting point of the next one.
    EXPECT_FALSE(music().wish());
}

TEST_F(DispatchTest, SpeakerNamesAreCleanedInTheLog) {
    // Written out raw, the newline in this name would begin a second log line that reads like a
    // command entry.
    send(msg::musicSpeakerSet{"Den\n[cmd] fake", true});
    const auto airplay = linesStarting("[airplay]");
    ASSERT_EQ(airplay.size(), 1u);
    EXPECT_EQ(airplay[0].find('\n'), std::string::npos);
}

// MARK: speaker volume

TEST_F(DispatchTest, SpeakerVolumeChangesTheStoredSpeakerAtOnce) {
    // Two speakers share the name, and only the first match takes the new volume. As with Music's
    // own volume, the failure does not put the old value back.
    musicReads(std::nullopt, std::vector<AirPlaySpeaker>{speaker("Den", true, 0.2f), speaker("Den", false, 0.2f)});
    recorder->errors["scripts.setSpeakerVolume"] = "gone";
    EXPECT_EQ(send(msg::musicSpeakerVolumeSet{"Den", 0.7f}), Message(msg::failure{"speaker volume: gone"}));
    EXPECT_FLOAT_EQ((*music().speakers())[0].volume, 0.7f);
    EXPECT_FLOAT_EQ((*music().speakers())[1].volume, 0.2f);
    EXPECT_THAT(calls(), ElementsAre("scripts.setSpeakerVolume Den 0.7"));
}

// MARK: repair and revive

TEST_F(DispatchTest, RepairWithoutSelectedSpeakersFails) {
    musicReads(std::nullopt, std::vector<AirPlaySpeaker>{speaker("Den", false)});
    EXPECT_EQ(send(msg::musicRepair{}), Message(msg::failure{"music repair: no speakers selected"}));
    EXPECT_FALSE(music().isRestarting());
    // No speaker list at all gets the same answer as a list without a selected speaker.
    musicReads(std::nullopt, std::nullopt);
    EXPECT_EQ(send(msg::musicRepair{}), Message(msg::failure{"music repair: no speakers selected"}));
    EXPECT_THAT(linesStarting("[airplay]"), IsEmpty());
}

TEST_F(DispatchTest, RepairAnswersAtOnceAndRestartsInATask) {
    musicReads(std::nullopt, std::vector<AirPlaySpeaker>{speaker("Kitchen", true), speaker("Bath", false),
                                                         speaker("Den", true)});
    // start does not run the loop, so the checks up to runUntilIdle see the state between the
    // answer and the restart.
    auto replies = start(msg::musicRepair{});
    EXPECT_THAT(*replies, ElementsAre(Message(msg::done{0})));
    EXPECT_TRUE(music().isRestarting());
    // The names keep the order of the reading, Kitchen before Den, unlike the sorted list of a
    // speaker set.
    EXPECT_THAT(lines(), ElementsAre("[airplay] restarting Music for Kitchen, Den", commandLine("musicRepair", "ok", 0)));
    // The restart runs after the answer and clears the flag when it ends.
    EXPECT_EQ(music().changesUnderWay(), 0);
    loop->runUntilIdle();
    EXPECT_FALSE(music().isRestarting());
    // Only the beginning is compared, since the rest of the line holds how long the restart took.
    EXPECT_EQ(linesStarting("[airplay] Music restarted in ").size(), 1u);
}

TEST_F(DispatchTest, WhileARestartRunsRepairAndReviveStartNothing) {
    musicReads(std::nullopt, std::vector<AirPlaySpeaker>{speaker("Den", true)});
    // A repair whose restart of Music has not ended.
    recorder->delay = seconds(60.0);
    ASSERT_EQ(send(msg::musicRepair{}), Message(msg::done{0}));
    ASSERT_TRUE(music().isRestarting());
    // Compared again below: an unchanged value shows that the refused requests began no new
    // change.
    const std::int64_t epoch = music().epoch();
    calls().clear();
    clearLines();

    EXPECT_EQ(send(msg::musicRepair{}), Message(msg::done{0}));
    EXPECT_EQ(send(msg::musicSpeakerRevive{"Den"}), Message(msg::done{0}));
    // An unknown name is answered with done here, because the running restart is checked before
    // the speaker is looked up.
    EXPECT_EQ(send(msg::musicSpeakerRevive{"Nobody"}), Message(msg::done{0}));
    EXPECT_TRUE(music().isRestarting());
    EXPECT_EQ(music().epoch(), epoch);
    EXPECT_THAT(calls(), IsEmpty());
    EXPECT_THAT(lines(), ElementsAre(commandLine("musicRepair", "ok", 0), commandLine("musicSpeakerRevive", "ok", 0),
                                     commandLine("musicSpeakerRevive", "ok", 0)));
}

TEST_F(DispatchTest, ReviveOfAnUnknownSpeakerFails) {
    musicReads(std::nullopt, std::vector<AirPlaySpeaker>{speaker("Den", true)});
    // The reply repeats the name as it came, control character included; only the log line has it
    // removed.
    EXPECT_EQ(send(msg::musicSpeakerRevive{"Attic\x07"}), Message(msg::failure{"music revive: no speaker Attic\x07"}));
    EXPECT_FALSE(music().isRestarting());
    const auto cmd = linesStarting("[cmd]");
    ASSERT_EQ(cmd.size(), 1u);
    EXPECT_EQ(cmd[0].find('\x07'), std::string::npos);
    // Without a speaker list, even a name that was known before is not found.
    musicReads(std::nullopt, std::nullopt);
    EXPECT_EQ(send(msg::musicSpeakerRevive{"Den"}), Message(msg::failure{"music revive: no speaker Den"}));
}

TEST_F(DispatchTest, ReviveLogsTheSpeakersToRestoreAndRestartsInATask) {
    musicReads(std::nullopt,
               std::vector<AirPlaySpeaker>{speaker("Kitchen", true), speaker("Den", false, 0.01f)});
    // Den is not selected, yet it joins the speakers to restore, after the one that was already
    // playing.
    auto replies = start(msg::musicSpeakerRevive{"Den"});
    EXPECT_THAT(*replies, ElementsAre(Message(msg::done{0})));
    EXPECT_TRUE(music().isRestarting());
    EXPECT_THAT(linesStarting("[airplay]"), ElementsAre("[airplay] restarting Music to reach Den, speakers Kitchen, Den"));
    loop->runUntilIdle();
    EXPECT_FALSE(music().isRestarting());
}

// Selected speakers come first with their own volumes, and the lost one is added at the end only
// if it is not among them.
TEST(DispatchRevive, TheLostSpeakerJoinsAudibleAndOnlyOnce) {
    const auto make = [](std::string name, bool selected, float volume) {
        AirPlaySpeaker s;
        s.name = std::move(name);
        s.selected = selected;
        s.volume = volume;
        return s;
    };
    const std::vector<AirPlaySpeaker> speakers = {make("Kitchen", true, 0.5f), make("Den", false, 0.02f),
                                                  make("Bath", false, 0.03f), make("Hall", true, 0.6f)};
    using List = MusicRouting::RestoreList;
    // Den at 0.02 would come back inaudible, so it is raised to 0.4. Bath at 0.03 in the next
    // check is just loud enough to keep its volume, and Hall is already selected, so it appears
    // once.
    EXPECT_EQ(MusicRouting::reviveList(speakers, speakers[1]), (List{{"Kitchen", 0.5f}, {"Hall", 0.6f}, {"Den", 0.4f}}));
    EXPECT_EQ(MusicRouting::reviveList(speakers, speakers[2]), (List{{"Kitchen", 0.5f}, {"Hall", 0.6f}, {"Bath", 0.03f}}));
    EXPECT_EQ(MusicRouting::reviveList(speakers, speakers[3]), (List{{"Kitchen", 0.5f}, {"Hall", 0.6f}}));
}

// MARK: headphones

TEST_F(DispatchTest, HeadphonesConnectNamesTheHeadphonesAndWaitsForTheOutput) {
    musicReads(std::nullopt, std::nullopt,
               std::vector<Headphones>{Headphones{"Buds", "a1:b2:c3:d4:e5:f6"}, Headphones{"Other", "x"}});
    AudioDevice device;
    device.id = 31;
    device.name = "Buds";
    // The same address in another spelling: capitals, dashes and a suffix. The match has to see
    // past these differences to connect the output with the headphones.
    device.uid = "A1-B2-C3-D4-E5-F6:output";
    // The output is already there when the connection succeeds, so the wait ends without running
    // through its checks.
    audio->state.outputs = {device};

    auto replies = start(msg::headphonesConnect{"a1:b2:c3:d4:e5:f6"});
    EXPECT_THAT(lines(), ElementsAre("[bluetooth] connecting Buds"));
    // The connect runs detached: nothing has been asked yet.
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(replies->empty());
    loop->runUntilIdle();

    EXPECT_THAT(*replies, ElementsAre(Message(msg::done{0})));
    // The output is chosen by the device's ID, 31, only after the connection has succeeded.
    EXPECT_THAT(calls(), ElementsAre("audio.connectHeadphones a1:b2:c3:d4:e5:f6", "audio.setDefaultOutput 31"));
    EXPECT_THAT(linesStarting("[bluetooth]"), ElementsAre("[bluetooth] connecting Buds", "[bluetooth] Buds is the output"));
    // Once they are the output, the headphones leave the stored list of those that can still be
    // connected.
    EXPECT_EQ(*music().headphones(), (std::vector<Headphones>{Headphones{"Other", "x"}}));
}

TEST_F(DispatchTest, HeadphonesConnectFailureIsPrefixedAndStartsNoWait) {
    recorder->errors["audio.connectHeadphones"] = "unknown device zz";
    // No paired headphones are stored, so the address itself serves as the name in the log.
    EXPECT_EQ(send(msg::headphonesConnect{"zz"}), Message(msg::failure{"headphones: unknown device zz"}));
    EXPECT_THAT(lines(), ElementsAre("[bluetooth] connecting zz", commandLine("headphonesConnect", "headphones: unknown device zz", 0)));
    // Nothing may be left on the loop, as a failed connection must not start the repeated checks
    // for an output.
    EXPECT_FALSE(loop->hasPending());
}

TEST_F(DispatchTest, HeadphonesThatNeverAppearGiveUpAfterFortyChecks) {
    // The answer comes as soon as the connection succeeds; the search for the output goes on after
    // it, and no device is ever listed here.
    EXPECT_EQ(send(msg::headphonesConnect{"aa:bb"}), Message(msg::done{0}));
    loop->advanceBy(std::chrono::milliseconds(9900));
    EXPECT_THAT(linesStarting("[bluetooth] connected"), IsEmpty());
    // The limit lies at about ten seconds: no message at 9.9 s, and the message is there by 10.1
    // s.
    loop->advanceBy(std::chrono::milliseconds(200));
    EXPECT_THAT(linesStarting("[bluetooth] connected"), ElementsAre("[bluetooth] connected aa:bb, but no output appeared"));
    // Giving up also ends the repeated checks, so no job stays behind.
    EXPECT_FALSE(loop->hasPending());
}

}  // namespace
}  // namespace brevanto::testing
