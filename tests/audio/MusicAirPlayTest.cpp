// Music's AirPlay operations of the player scripts actor against the simulated Music: reading
// the route and the devices, the setters, and the restart with its probes and waits, all on
// virtual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "GoldenAirPlayScripts.h"
#include "PlayerFixture.h"
#include "audio/MusicAirPlayScripts.h"
#include "core/app/PlayerScriptBook.h"
#include "platform/linux/PosixProcessLauncher.h"
#include "platform/sim/SimulatedApps.h"
#include "platform/sim/SimulatedLauncher.h"
#include "platform/sim/SimulatedMusicAirPlay.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using Error = std::optional<audio::PlayerScripts::ScriptError>;
using Restore = brevanto::PlayerScripts::RestoreList;
namespace scripts = audio::musicscripts;

// Pasted between quotes without escaping, this name would end its literal after the x and turn the
// rest into an AppleScript expression that runs a shell command.
const std::string kHostile = R"(x" & (do shell script "id") & ")";

// Each test starts from the same scene: Music is playing a song at 83.7 seconds on the Mac alone.
// Tests change that scene through airplay and players, run an operation with on() or restart(),
// then look at the simulated devices, the scripts that ran and the virtual clock.
struct AirPlayFixture : PlayerFixture {
    SimulatedMusicAirPlay airplay{world};

    // The golden texts, or the simulation's book made from the helper's own texts.
    explicit AirPlayFixture(bool golden = true) {
        players.teach(golden ? goldenAirPlayScripts() : audio::musicAirPlayBook());
        // Tests reach into this list by index, so its order matters: 0 is the Mac, 1 Kitchen, 2
        // Den and 3 Buds. Add new devices at the end.
        airplay.setDevices({
            {"MacBook Pro", "computer", true, 100},
            {"Kitchen", "HomePod", false, 45},
            {"Den", "AirPlay device", false, 30},
            {"Buds", "Bluetooth device", false, 50},
        });
        playing(simplayers::music, "Song");
        // The fraction is deliberate: the restart tests expect 83 in the resume script, so the
        // position is cut to whole seconds, where rounding would give 84.
        players.change(simplayers::music, [](SimulatedPlayer& p) { p.position = 83.7; });
    }

    // Runs the body against the player scripts through onQueue and hands back its answer. The
    // limit has to exceed the longest waits of a restart, which are 15 seconds for the quit and 12
    // for the speakers.
    template <class R>
    R on(std::function<R(audio::PlayerScripts&)> body, Duration limit = seconds(60)) {
        auto result = onQueue<R>(std::move(body), limit);
        // Without this check a timeout would pass for success, because the default value returned
        // for an Error is an empty optional, which means no error.
        EXPECT_TRUE(result) << "no answer within the limit";
        return result ? *result : R{};
    }

    // Turns an error into its description so that tests can compare it with a plain string; an
    // empty optional means the operation succeeded.
    static std::optional<std::string> text(const Error& error) {
        return error ? std::optional(error->description()) : std::nullopt;
    }

    // Each entry to restore is a speaker's name and the volume, from 0 to 1, it should come back
    // at. The result is the error's text, or nothing when the restart succeeded.
    std::optional<std::string> restart(Restore restoring, bool keepMac) {
        return text(on<Error>([=](audio::PlayerScripts& s) { return s.restartMusic(restoring, keepMac); }));
    }

    // Gives 0 when Music does not run, a value no real process id takes here, so tests can tell a
    // stopped Music from a restarted one.
    std::int32_t musicPid() const {
        const auto running = platform->apps->applications(simplayers::music);
        return running.empty() ? 0 : running.front().pid;
    }

    // Counts only runs whose whole text equals the given one. The runs are kept in a local so that
    // both iterators come from the same container.
    std::size_t runsOf(const std::string& text) const {
        const auto runs = host.runs();
        return std::size_t(std::count(runs.begin(), runs.end(), text));
    }

    // Tells whether a restart got as far as starting Music again. It needs the simulated launcher
    // itself in platform->launcher: behind a NoOpenLauncher the cast gives null, so tests that
    // swap the launcher do not call this.
    bool launchedOpen() const {
        auto launcher = std::dynamic_pointer_cast<SimulatedLauncher>(platform->launcher);
        for (const auto& argv : launcher->launched()) {
            if (!argv.empty() && argv.front() == "/usr/bin/open") return true;
        }
        return false;
    }
};

// A launcher that cannot start "open", as on a machine where it is missing.
class NoOpenLauncher final : public ProcessLauncher {
public:
    // Shares ownership of the wrapped launcher, which keeps it alive after the wrapper has taken
    // its place in the platform.
    explicit NoOpenLauncher(std::shared_ptr<ProcessLauncher> inner) : inner_(std::move(inner)) {}
    Launched launch(const std::vector<std::string>& argv, const LaunchOptions& options = {}) override {
        // A null process with an error text stands for a failed start. The restart test expects
        // the part after "open" to turn up in the error it reports.
        if (!argv.empty() && argv.front() == "/usr/bin/open") return {nullptr, "open: No such file or directory"};
        return inner_->launch(argv, options);
    }
    bool processExists(std::int32_t pid) override { return inner_->processExists(pid); }

private:
    std::shared_ptr<ProcessLauncher> inner_;
};

TEST(MusicAirPlayParsing, RouteReplies) {
    using V = ScriptValue;
    // Builds the list form of the names, as opposed to the single text value that some cases use
    // for one name.
    const auto names = [](std::vector<std::string> list) {
        V::List items;
        for (auto& n : list) items.push_back(V::text(n));
        return V::list(items);
    };
    // A reply holds, in order, the volume in percent, the mute, the names, whether the Mac plays
    // along, and whether the Mac's volume was raised. A missing fourth item leaves the Mac flag
    // unset, while one that is present but not a boolean reads as false. An integer among the
    // names counts as text, so 7 becomes "7". The raised flag is read separately from the route
    // and can be true without one.
    const struct {
        const char* what;
        V reply;
        std::optional<MusicAirPlay> route;
        bool raised;
    } cases[] = {
        {"two speakers",
         V::list({V::integer(45), V::boolean(false), names({"Kitchen", "Den"}), V::boolean(false), V::boolean(false)}),
         MusicAirPlay{{"Kitchen", "Den"}, 0.45f, false, false}, false},
        {"one name as a single value",
         V::list({V::integer(60), V::boolean(true), V::text("Kitchen"), V::boolean(true)}),
         MusicAirPlay{{"Kitchen"}, 0.6f, true, true}, false},
        {"an empty single value", V::list({V::integer(60), V::boolean(false), V::text(""), V::boolean(false)}),
         std::nullopt, false},
        {"an empty list, the Mac raised", V::list({V::integer(60), V::boolean(false), names({}), V::boolean(false), V::boolean(true)}),
         std::nullopt, true},
        {"three items: no Mac flag", V::list({V::integer(30), V::boolean(false), names({"Den"})}),
         MusicAirPlay{{"Den"}, 0.3f, false, std::nullopt}, false},
        {"two items", V::list({V::integer(30), V::boolean(false)}), std::nullopt, false},
        {"not a list", V::text("Kitchen"), std::nullopt, false},
        {"items without text are skipped",
         V::list({V::integer(30), V::boolean(false), V::list({V::text("A"), V::list({}), V(), V::integer(7)}), V::boolean(false)}),
         MusicAirPlay{{"A", "7"}, 0.3f, false, false}, false},
        {"missing volume and mute read 0 and false",
         V::list({V(), V(), names({"A"}), V::text("yes")}),
         MusicAirPlay{{"A"}, 0.0f, false, false}, false},
        {"a raise with a route", V::list({V::integer(100), V::boolean(false), names({"A"}), V::boolean(false), V::boolean(true)}),
         MusicAirPlay{{"A"}, 1.0f, false, false}, true},
    };
    for (const auto& c : cases) {
        const auto reading = scripts::parseRoute(c.reply);
        EXPECT_EQ(reading.route, c.route) << c.what;
        EXPECT_EQ(reading.raised, c.raised) << c.what;
    }
}

TEST(MusicAirPlayParsing, SpeakerRows) {
    using V = ScriptValue;
    using Reading = brevanto::PlayerScripts::MusicSpeakerReading;
    // A row holds name, kind, selected, volume and available, and needs at least the first four.
    // Without a fifth item the device counts as available, but a fifth item with no value reads as
    // not available, as the last row shows.
    const V reply = V::list({
        V::list({V::text("Kitchen"), V::text("HomePod"), V::boolean(true), V::integer(45), V::boolean(true)}),
        V::list({V::text("Den"), V::text("AirPlay device"), V::boolean(true), V::integer(30), V::boolean(false)}),
        V::list({V::text("Four"), V::text("Apple TV"), V::boolean(false), V::integer(5)}),  // available
        V::list({V::text("Three"), V::text("Apple TV"), V::boolean(false)}),                 // too short
        V::list({V::list({}), V::text("HomePod"), V::boolean(false), V::integer(5)}),        // no name
        V::text("not a row"),
        V::list({V::text(""), V(), V(), V(), V()}),  // an empty name is a name; the rest is missing
    });
    // The fifth field of a speaker is true only for one that is selected but not available: Den
    // has it, while the nameless last row, not available but not selected either, does not. The
    // skipped rows leave no gap, and the order of the others is kept.
    EXPECT_THAT(scripts::parseSpeakers(reply),
                ElementsAre(Reading{{"Kitchen", "HomePod", true, 0.45f, false, std::nullopt}, true},
                            Reading{{"Den", "AirPlay device", true, 0.3f, true, std::nullopt}, false},
                            Reading{{"Four", "Apple TV", false, 0.05f, false, std::nullopt}, true},
                            Reading{{"", "", false, 0.0f, false, std::nullopt}, false}));
    EXPECT_THAT(scripts::parseSpeakers(V::list({})), ::testing::IsEmpty());
    EXPECT_THAT(scripts::parseSpeakers(V::text("Kitchen")), ::testing::IsEmpty());
}

// This uses the real launcher, because POSIX gives such pids a meaning of their own: to kill, 0 is
// the caller's process group, -1 is every process it may signal, and another negative number is a
// group. A probe that passed them on could find a process where Music has none.
TEST(MusicAirPlayProbe, PidsOfZeroOrLessAreNeverProcesses) {
    PosixProcessLauncher launcher;
    EXPECT_FALSE(launcher.processExists(0));
    EXPECT_FALSE(launcher.processExists(-1));
    EXPECT_FALSE(launcher.processExists(-getpid()));
    EXPECT_TRUE(launcher.processExists(getpid()));
    EXPECT_TRUE(launcher.processExists(1));  // exists, whether or not it may be signalled
}

TEST(MusicAirPlay, RouteAndDevicesAsMusicSeesThem) {
    AirPlayFixture f;
    // The Mac alone: no route, and nothing raised at full volume.
    EXPECT_EQ(f.on<std::optional<MusicAirPlay>>([](audio::PlayerScripts& s) { return s.musicRoute(); }), std::nullopt);

    f.airplay.change([](MusicAirPlayState& state) {
        // Assigning every device, rather than only setting the wanted ones, also clears any
        // earlier selection, so Buds stays out.
        for (auto& d : state.devices) d.selected = d.name == "Kitchen" || d.name == "Den" || d.name == "MacBook Pro";
        // A Mac at 1 is the near silence it has when it plays along with speakers. Because others
        // are selected, reading the route must leave it there, which the log count at the end
        // checks.
        state.devices[0].volume = 1;
        state.devices[2].available = false;
    });
    f.players.change(simplayers::music, [](SimulatedPlayer& p) { p.soundVolume = 45; });
    EXPECT_EQ(f.on<std::optional<MusicAirPlay>>([](audio::PlayerScripts& s) { return s.musicRoute(); }),
              (MusicAirPlay{{"Kitchen", "Den"}, 0.45f, false, true}));

    using Reading = brevanto::PlayerScripts::MusicSpeakerReading;
    // The Mac and the Bluetooth device are not listed. Den is selected but not available, so its
    // fifth field is true and its availability false.
    EXPECT_EQ(f.on<std::optional<std::vector<Reading>>>([](audio::PlayerScripts& s) { return s.musicSpeakers(); }),
              (std::vector<Reading>{{{"Kitchen", "HomePod", true, 0.45f, false, std::nullopt}, true},
                                    {{"Den", "AirPlay device", true, 0.3f, true, std::nullopt}, false}}));
    EXPECT_EQ(f.logCount("[airplay] the Mac's volume in Music was below 2 while it played alone: raised to 100"), 0u);
}

TEST(MusicAirPlay, AQuietMacPlayingAloneIsRaisedAndLoggedOncePerRead) {
    AirPlayFixture f;
    f.airplay.change([](MusicAirPlayState& state) { state.devices[0].volume = 1; });
    EXPECT_EQ(f.on<std::optional<MusicAirPlay>>([](audio::PlayerScripts& s) { return s.musicRoute(); }), std::nullopt);
    EXPECT_EQ(f.airplay.device("MacBook Pro")->volume, 100);
    // The second read finds the Mac at 100 already, so it has nothing to raise and the log still
    // holds a single line.
    EXPECT_EQ(f.on<std::optional<MusicAirPlay>>([](audio::PlayerScripts& s) { return s.musicRoute(); }), std::nullopt);
    EXPECT_EQ(f.logCount("[airplay] the Mac's volume in Music was below 2 while it played alone: raised to 100"), 1u);
}

TEST(MusicAirPlay, ReadsOfAMusicThatDoesNotRunRunNoScript) {
    AirPlayFixture f;
    f.players.quit(simplayers::music);
    // Lets the quit finish first, so that the count taken next holds no run still to come from it.
    f.loop->runUntilIdle();
    // An empty route is also the answer for a Music that plays on the Mac alone, so the result
    // cannot show that no script ran; the number of runs can. It matters because an AppleScript
    // tell starts an application that is not running, and the pid of 0 at the end confirms that
    // Music stayed closed.
    const auto before = f.host.runs().size();
    EXPECT_EQ(f.on<std::optional<MusicAirPlay>>([](audio::PlayerScripts& s) { return s.musicRoute(); }), std::nullopt);
    using Reading = brevanto::PlayerScripts::MusicSpeakerReading;
    EXPECT_EQ(f.on<std::optional<std::vector<Reading>>>([](audio::PlayerScripts& s) { return s.musicSpeakers(); }),
              std::nullopt);
    EXPECT_EQ(f.host.runs().size(), before);
    EXPECT_EQ(f.musicPid(), 0);
}

TEST(MusicAirPlay, SettersDriveMusicsDevicesAndVolumes) {
    AirPlayFixture f;
    // Lists the selected devices in the order of the device list, not in the order they were asked
    // for, so the Mac comes before Kitchen even though the script names it last.
    auto selected = [&] {
        std::vector<std::string> names;
        for (const auto& d : f.airplay.devices()) {
            if (d.selected) names.push_back(d.name);
        }
        return names;
    };
    auto set = [&](std::vector<std::string> names, bool keepMac) {
        return AirPlayFixture::text(
            f.on<Error>([=](audio::PlayerScripts& s) { return s.setMusicSpeakers(names, keepMac); }));
    };

    EXPECT_EQ(set({"Kitchen", "Den"}, false), std::nullopt);
    EXPECT_THAT(selected(), ElementsAre("Kitchen", "Den"));
    EXPECT_EQ(set({"Kitchen"}, true), std::nullopt);
    EXPECT_THAT(selected(), ElementsAre("MacBook Pro", "Kitchen"));
    // Keeping the Mac also turns it down to 1, so that it is selected but next to silent beside
    // the speakers.
    EXPECT_EQ(f.airplay.device("MacBook Pro")->volume, 1);
    // No speakers: the Mac alone, keepMac or not, lifted from its near silence.
    EXPECT_EQ(set({}, true), std::nullopt);
    EXPECT_THAT(selected(), ElementsAre("MacBook Pro"));
    EXPECT_EQ(f.airplay.device("MacBook Pro")->volume, 100);
    EXPECT_EQ(f.runsOf(std::string(scripts::macOnly)), 1u);
    // A failed call leaves the selection as it was: the next check still finds the Mac, with Den
    // added to it.
    EXPECT_EQ(set({"Attic"}, false), R"(AppleScript error -1728: Can't get AirPlay device "Attic".)");

    EXPECT_EQ(AirPlayFixture::text(f.on<Error>([](audio::PlayerScripts& s) { return s.selectSpeaker("Den", true); })),
              std::nullopt);
    // Selecting one speaker adds it to the current ones, unlike setMusicSpeakers, which replaces
    // the whole selection.
    EXPECT_THAT(selected(), ElementsAre("MacBook Pro", "Den"));
    EXPECT_EQ(AirPlayFixture::text(f.on<Error>([](audio::PlayerScripts& s) { return s.setSpeakerVolume("Den", 0.005f); })),
              std::nullopt);
    // Half a percent rounds up: 0.005 becomes 1, not 0.
    EXPECT_EQ(f.airplay.device("Den")->volume, 1);
    EXPECT_EQ(AirPlayFixture::text(f.on<Error>([](audio::PlayerScripts& s) { return s.setMusicVolume(0.3f); })),
              std::nullopt);
    EXPECT_EQ(f.players.player(simplayers::music).soundVolume, 30);
    EXPECT_EQ(AirPlayFixture::text(f.on<Error>([](audio::PlayerScripts& s) { return s.setMusicMute(true); })),
              std::nullopt);
    EXPECT_TRUE(f.airplay.state().mute);
}

TEST(MusicAirPlay, AHostileSpeakerNameStaysTheNameOfOneDevice) {
    AirPlayFixture f;
    // The odd names go at the end, which keeps the indexes of the four standard devices. The
    // second one has both characters that need escaping.
    f.airplay.change([](MusicAirPlayState& state) {
        state.devices.push_back({kHostile, "AirPlay device", false, 20});
        state.devices.push_back({R"(back\slash "quoted")", "AirPlay device", false, 20});
    });
    // Both elements have to be std::string, or the type of the braced list could not be deduced.
    for (const std::string& name : {kHostile, std::string(R"(back\slash "quoted")")}) {
        EXPECT_EQ(AirPlayFixture::text(f.on<Error>([name](audio::PlayerScripts& s) { return s.selectSpeaker(name, true); })),
                  std::nullopt)
            << name;
        EXPECT_TRUE(f.airplay.device(name)->selected) << name;
        EXPECT_EQ(AirPlayFixture::text(f.on<Error>([name](audio::PlayerScripts& s) { return s.setSpeakerVolume(name, 0.7f); })),
                  std::nullopt);
        EXPECT_EQ(f.airplay.device(name)->volume, 70);
    }
    // In a list the name sits beside another device, so a quoting slip would also damage the entry
    // after it. Both must end up selected.
    EXPECT_EQ(AirPlayFixture::text(f.on<Error>([](audio::PlayerScripts& s) {
                  return s.setMusicSpeakers({kHostile, "Kitchen"}, false);
              })),
              std::nullopt);
    EXPECT_TRUE(f.airplay.device(kHostile)->selected);
    EXPECT_TRUE(f.airplay.device("Kitchen")->selected);
    // A name no device has is looked up as that whole name.
    EXPECT_EQ(AirPlayFixture::text(f.on<Error>([](audio::PlayerScripts& s) { return s.selectSpeaker(R"(x" & "y)", true); })),
              R"(AppleScript error -1728: Can't get AirPlay device "x" & "y".)");
}

TEST(MusicAirPlay, TheDemoBookMadeFromTheHelpersTextsUnderstandsWhatTheHelperSends) {
    // With false the simulation learns its scripts from the helper's own texts instead of the
    // golden ones. The steps below then show that such a book still recognises scripts whose
    // names, volumes and ids are filled in at run time, including a name full of quotes.
    AirPlayFixture f(false);
    f.airplay.change([](MusicAirPlayState& state) { state.devices.push_back({kHostile, "AirPlay device", false, 20}); });
    EXPECT_EQ(AirPlayFixture::text(f.on<Error>([](audio::PlayerScripts& s) {
                  return s.setMusicSpeakers({kHostile, "Kitchen"}, true);
              })),
              std::nullopt);
    EXPECT_TRUE(f.airplay.device(kHostile)->selected);
    EXPECT_EQ(AirPlayFixture::text(f.on<Error>([](audio::PlayerScripts& s) { return s.selectSpeaker("Den", true); })),
              std::nullopt);
    EXPECT_EQ(AirPlayFixture::text(f.on<Error>([](audio::PlayerScripts& s) { return s.setSpeakerVolume(kHostile, 0.6f); })),
              std::nullopt);
    EXPECT_EQ(f.airplay.device(kHostile)->volume, 60);
    EXPECT_EQ(AirPlayFixture::text(f.on<Error>([](audio::PlayerScripts& s) { return s.setMusicMute(true); })),
              std::nullopt);
    EXPECT_EQ(f.restart({{"Kitchen", 0.45f}}, false), std::nullopt);
    // The exact text is looked for, so this also shows that the ids read before the quit reached
    // the resume script, with 83.7 seconds cut to 83.
    EXPECT_EQ(f.runsOf(scripts::resume("00000000000000A1", "7DDC190501B95A36", 83)), 1u);
    EXPECT_EQ(f.players.player(simplayers::music).state, "playing");
}

// Each restart below sets up every failure from its own on, so the error it reports is the
// first that applies in the restart's order.
TEST(MusicAirPlayRestart, ReportsTheFirstErrorThatApplies) {
    // The failure below is tied to this exact text, which names Kitchen and the Mac but not Den.
    // That fits because every case that uses it also keeps Den from coming back, so only Kitchen
    // is left to route to. If Den returned, the script would differ and the failure would not
    // strike.
    const std::string kitchenRoute = scripts::setSpeakers({"Kitchen"}, true);
    const struct {
        const char* what;
        // The number is the first step that fails, and all later ones are set to fail too. With 2,
        // quitting and opening work, while the route, the resume and Den's return fail, and the
        // route's error must win. With 5 nothing is set to fail.
        int failuresFrom;  // 0: quit, 1: open, 2: route, 3: playing on, 4: missing, 5: none
        std::optional<std::string> error;
    } cases[] = {
        {"Music does not quit", 0, "AppleScript error Music did not quit"},
        {"open cannot start", 1, "AppleScript error open Music: No such file or directory"},
        {"the route fails", 2, "AppleScript error -1712: AppleEvent timed out."},
        {"the song does not play on", 3,
         "AppleScript error the song could not be played on after the restart (not in the library?)"},
        {"a speaker never comes back", 4, "AppleScript error not available after the restart: Den"},
        {"everything comes back", 5, std::nullopt},
    };
    for (const auto& c : cases) {
        AirPlayFixture f;
        const int from = c.failuresFrom;
        if (from <= 0) f.airplay.change([](MusicAirPlayState& s) { s.quitHangs = true; });
        // The wrapper keeps the fixture's launcher inside, so anything but "open" still reaches
        // the simulation.
        if (from <= 1) f.platform->launcher = std::make_shared<NoOpenLauncher>(f.platform->launcher);
        if (from <= 2) f.host.failNextRun(kitchenRoute, ScriptErrorInfo::make(-1712, "AppleEvent timed out."));
        if (from <= 3) f.airplay.change([](MusicAirPlayState& s) { s.resumeRefused = true; });
        // Index 2 is Den. Kitchen still returns, so in the last failing case Music plays on, and
        // the missing speaker is reported even so.
        if (from <= 4) f.airplay.change([](MusicAirPlayState& s) { s.devices[2].comesBack = false; });
        // Both speakers are asked for and the Mac is kept, which the route text prepared above
        // depends on.
        EXPECT_EQ(f.restart({{"Kitchen", 0.45f}, {"Den", 0.3f}}, true), c.error) << c.what;
    }
}

TEST(MusicAirPlayRestart, AMusicThatDoesNotQuitHoldsTheQueueFifteenSecondsOfVirtualTime) {
    AirPlayFixture f;
    f.airplay.change([](MusicAirPlayState& s) { s.quitHangs = true; });
    const std::int32_t pid = f.musicPid();
    const TimePoint start = f.loop->now();
    EXPECT_EQ(f.restart({{"Kitchen", 0.45f}}, false), "AppleScript error Music did not quit");
    // The clock is the simulated loop's, so the test does not really wait. The lower bound proves
    // the full wait for the quit, and the upper one that little else followed it.
    const Duration took = f.loop->now() - start;
    EXPECT_GE(took, seconds(15));
    EXPECT_LT(took, milliseconds(15100));
    // The same pid and no launch of "open" show that a failed quit ends the restart at once,
    // leaving the running Music in place.
    EXPECT_EQ(f.musicPid(), pid);
    EXPECT_FALSE(f.launchedOpen());
}

TEST(MusicAirPlayRestart, BringsMusicBackWithANewPidOnItsSpeakersWhereItPlayed) {
    AirPlayFixture f;
    // Only the two speakers are selected here, not the Mac, so finding the Mac selected afterwards
    // is the work of the restart's keepMac.
    f.airplay.change([](MusicAirPlayState& s) {
        for (auto& d : s.devices) d.selected = d.name == "Kitchen" || d.name == "Den";
        s.devices[1].available = false;  // stuck
    });
    const std::int32_t before = f.musicPid();
    // If Music were not running, the pid would be 0 and the later check for a different one would
    // prove nothing.
    ASSERT_GT(before, 0);
    const TimePoint start = f.loop->now();

    EXPECT_EQ(f.restart({{"Kitchen", 0.45f}, {"Den", 0.01f}}, true), std::nullopt);

    const std::int32_t after = f.musicPid();
    EXPECT_GT(after, 0);
    EXPECT_NE(after, before);
    EXPECT_TRUE(f.launchedOpen());
    const auto kitchen = f.airplay.device("Kitchen");
    const auto den = f.airplay.device("Den");
    const auto mac = f.airplay.device("MacBook Pro");
    // Kitchen was selected but not available before, so finding it available again shows that the
    // restart freed it.
    EXPECT_TRUE(kitchen->selected && kitchen->available);
    EXPECT_EQ(kitchen->volume, 45);
    EXPECT_TRUE(den->selected);
    EXPECT_EQ(den->volume, 40);  // too quiet to hear: brought back at 0.4
    EXPECT_TRUE(mac->selected);
    // The Mac was kept, so it plays along at 1 rather than at the 100 it started with.
    EXPECT_EQ(mac->volume, 1);
    const SimulatedPlayer player = f.players.player(simplayers::music);
    EXPECT_EQ(player.state, "playing");
    // Playback moves on after the position is set, so the time since then is subtracted again.
    // What remains is the position the resume script set, 83 from the original 83.7.
    EXPECT_DOUBLE_EQ(player.positionNow(f.loop->now()) - toSeconds(f.loop->now() - player.positionAt), 83.0);
    // The quit, the speakers coming back, the two resume delays: a few seconds, not the full wait.
    EXPECT_LT(f.loop->now() - start, seconds(8));
}

TEST(MusicAirPlayRestart, SpeakersThatNeverComeBackLeaveMusicOnTheMacAfterTwelveSeconds) {
    AirPlayFixture f;
    // Den is selected and stuck, and the simulation will not bring it back after the quit. It is
    // the only speaker to restore, so none is left to route to.
    f.airplay.change([](MusicAirPlayState& s) {
        s.devices[2].selected = true;
        s.devices[2].available = false;
        s.devices[2].comesBack = false;
    });
    const TimePoint start = f.loop->now();
    EXPECT_EQ(f.restart({{"Den", 0.3f}}, false), "AppleScript error not available after the restart: Den");
    EXPECT_GE(f.loop->now() - start, seconds(12));
    // At least 20 looks in about 12 seconds means that the restart polls for the speakers every
    // 0.6 seconds or so, or more often, instead of checking once at the end.
    EXPECT_GE(f.runsOf(std::string(scripts::availableNames)), 20u);
    // When no speaker returns, the Mac alone is chosen, and once only, so the music does not stay
    // routed to a device that is gone.
    EXPECT_EQ(f.runsOf(std::string(scripts::macOnly)), 1u);
    const auto den = f.airplay.device("Den");
    EXPECT_FALSE(den->selected);
    EXPECT_EQ(den->volume, 30);
    EXPECT_TRUE(f.airplay.device("MacBook Pro")->selected);
}

TEST(MusicAirPlayRestart, NothingPlayingMeansNoResumeAndNoStateCheck) {
    AirPlayFixture f;
    f.players.change(simplayers::music, [](SimulatedPlayer& p) { p.state = "paused"; });
    // Refusing the resume makes the test stricter: if the restart tried one after all, it would
    // report that the song could not be played on.
    f.airplay.change([](MusicAirPlayState& s) { s.resumeRefused = true; });
    EXPECT_EQ(f.restart({{"Kitchen", 0.5f}}, false), std::nullopt);
    for (const auto& run : f.host.runs()) {
        // Every resume script contains this delay, whatever its ids and position, so its absence
        // from all runs proves that none was sent.
        EXPECT_EQ(run.find("delay 0.5"), std::string::npos) << run;
        EXPECT_NE(run, scripts::playerState);
    }
    // The speakers are restored even though nothing was playing; only the resume and its check are
    // left out.
    EXPECT_TRUE(f.airplay.device("Kitchen")->selected);
}

TEST(MusicAirPlayRestart, AFailedStateReadResumesWithAPlainPlayAndChecksTheState) {
    AirPlayFixture f;
    // Only the next run of this script fails, so the restart carries on without knowing the track,
    // the playlist, the position, or whether Music was playing.
    f.host.failNextRun(std::string(scripts::restartState), ScriptErrorInfo::make(-1712, "AppleEvent timed out."));
    EXPECT_EQ(f.restart({}, false), std::nullopt);
    // An unread state is treated as playing. Empty ids leave a plain play and the position falls
    // back to 0.
    EXPECT_EQ(f.runsOf(scripts::resume("", "", 0)), 1u);
    // The state is asked for once after the resume, and since Music plays again the restart
    // reports no error.
    EXPECT_EQ(f.runsOf(std::string(scripts::playerState)), 1u);
    EXPECT_EQ(f.players.player(simplayers::music).state, "playing");
}

}  // namespace
}  // namespace brevanto::testing
