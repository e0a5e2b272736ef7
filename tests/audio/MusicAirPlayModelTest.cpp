// The model's Music AirPlay reading, route changes and the headphones wait, against a scripts
// actor that answers on virtual time one script at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ModelFakes.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Reading = PlayerScripts::MusicSpeakerReading;

// Music as the scripts actor sees it. Every script waits for the one before it, as on the
// actor's serial queue, and reads Music's state when it ends.
class QueuedMusicScripts final : public PlayerScripts {
public:
    explicit QueuedMusicScripts(ManualLoopPtr loop) : loop_(std::move(loop)) {}

    bool isInstalled(Player) const override { return true; }
    bool isRunning(Player) const override { return true; }
    // Answers through the loop without queueing behind scripts or entering calls, so a test's call
    // list holds scripts only.
    void access(Player, bool, std::function<void(std::optional<PlayerAccess>)> done) override {
        loop_->post([done = std::move(done)] { done(PlayerAccess::allowed); });
    }
    void bench(Player, std::function<void(std::string)>) override {}
    void setMusicVolume(float, ErrorCompletion done) override { step("setMusicVolume", std::move(done)); }
    void setMusicMute(bool, ErrorCompletion done) override { step("setMusicMute", std::move(done)); }
    void setSpeakerVolume(const std::string&, float, ErrorCompletion done) override {
        step("setSpeakerVolume", std::move(done));
    }
    void selectSpeaker(const std::string& name, bool on, ErrorCompletion done) override {
        step("selectSpeaker " + name + (on ? " on" : " off"), std::move(done));
    }
    void setMusicSpeakers(const std::vector<std::string>& names, bool keepMac, ErrorCompletion done) override {
        // Names are joined by commas without spaces: Kitchen and Den give "setMusicSpeakers
        // [Kitchen,Den] keepMac false", and no names give "[]". Keys in errors and the expected
        // call lists depend on this form.
        std::string list;
        for (const auto& name : names) list += (list.empty() ? "" : ",") + name;
        step("setMusicSpeakers [" + list + "] keepMac " + (keepMac ? "true" : "false"), std::move(done));
    }
    void musicRoute(std::function<void(std::optional<MusicAirPlay>)> done) override {
        calls.push_back("musicRoute");
        // The answer is taken from the field when the script ends, not when it is asked for, so a
        // test that changes route meanwhile gets the new value even from a queued read.
        at(readTime, [this, done = std::move(done)] { done(route); });
    }
    void musicSpeakers(std::function<void(std::optional<std::vector<Reading>>)> done) override {
        calls.push_back("musicSpeakers");
        at(readTime, [this, done = std::move(done)] { done(speakers); });
    }
    void restartMusic(RestoreList restoring, bool keepMac, ErrorCompletion done) override {
        std::string list;
        // Only the names enter the call text; the volumes to restore are left out, so calls cannot
        // show them.
        for (const auto& entry : restoring) list += (list.empty() ? "" : ",") + entry.first;
        step("restartMusic [" + list + "] keepMac " + (keepMac ? "true" : "false"), std::move(done), restartTime);
    }

    // What Music answers.
    std::optional<MusicAirPlay> route;
    // Empty means Music gave no list at all, which the model treats differently from a list
    // without entries.
    std::optional<std::vector<Reading>> speakers;
    Duration readTime = milliseconds(100);
    Duration stepTime = milliseconds(500);
    Duration restartTime = seconds(15);
    // A step whose call starts with the key fails with that description.
    std::map<std::string, std::string> errors;
    std::vector<std::string> calls;

private:
    template <class Job>
    void at(Duration takes, Job job) {
        // Starts at the later of now and the end of the last script. A 500 ms step asked for at 0
        // ends at 500, and a 100 ms read asked for at 50 ends at 600. Without the max, an actor
        // idle for a while would count from a moment already past.
        busyUntil_ = std::max(busyUntil_, loop_->now()) + takes;
        loop_->postAfter(busyUntil_ - loop_->now(), std::move(job));
    }
    void step(const std::string& call, ErrorCompletion done, std::optional<Duration> takes = std::nullopt) {
        calls.push_back(call);
        // The error is fixed at the call, unlike the answers of reads, so errors must be filled
        // before the step is asked for. Where several keys match, the last in key order wins.
        ErrorText error;
        for (const auto& [key, text] : errors) {
            if (call.starts_with(key)) error = text;
        }
        at(takes.value_or(stepTime), [done = std::move(done), error] { done(error); });
    }

    ManualLoopPtr loop_;
    TimePoint busyUntil_{};
};

// Tests compare whole routes, so the defaults here (45 percent, the Mac not listening) must be the
// same on both sides of such a comparison.
MusicAirPlay route(std::vector<std::string> speakers, float volume = 0.45f, std::optional<bool> macListening = false) {
    MusicAirPlay value;
    value.speakers = std::move(speakers);
    value.volume = volume;
    value.macListening = macListening;
    return value;
}

AirPlaySpeaker speaker(const std::string& name, bool selected, std::optional<bool> stuck = false,
                       std::optional<bool> unreachable = false) {
    AirPlaySpeaker value;
    value.name = name;
    value.kind = "AirPlay device";
    value.selected = selected;
    value.volume = 0.5f;
    value.stuck = stuck;
    value.unreachable = unreachable;
    return value;
}

// One row of Music's list: `stuck` exactly when selected and not available.
Reading row(const std::string& name, bool selected, bool available) {
    Reading value;
    // The row calls a speaker stuck at once, but the model holds its own judgement back for 4 s
    // and puts that in the stored list. The last argument leaves unreachable empty for the model
    // to fill.
    value.speaker = speaker(name, selected, selected && !available, std::nullopt);
    value.available = available;
    return value;
}

// Runs the model with its scripts and AirPlay browser replaced and its timer stopped, so a reading
// happens only when a test or the model's own route work starts one. Tests set what Music will
// answer in scripts, start a reading or a change, advance virtual time, then check the stored
// route, the pushes, the log and the calls.
class MusicAirPlayModelTest : public ::testing::Test {
protected:
    MusicAirPlayModelTest() {
        HelperEnvironment environment = fakes.environment();
        // The factory hands out the fixture's own object, so a test can change Music's answers and
        // read the calls after the model was built.
        environment.controllers.playerScripts = [this](const MainLoopPtr&) -> std::shared_ptr<PlayerScripts> {
            return scripts;
        };
        environment.controllers.airPlayBrowser = [this](const MainLoopPtr&) -> std::shared_ptr<AirPlayBrowser> {
            return browser;
        };
        environment.backgroundPool = fakes.loop->makePool();
        model = std::make_shared<HelperModel>(environment);
        model->start();
        // Readings are started by hand here; the 2 s timer would interleave its own.
        music().stop();
        fakes.loop->runUntilIdle();
        fakes.audio->headphones = {Headphones{"Buds", "a1:b2:c3:d4:e5:f6"}};
        connect();
        // Start-up and the phone's arrival may leave log lines and pushes behind; clearing them
        // lets tests count from zero.
        fakes.recorder->clear();
        fakes.server->pushes.clear();
    }
    ~MusicAirPlayModelTest() override {
        model.reset();
        fakes.loop->runUntilIdle();
    }

    MusicRouting& music() { return model->musicRouting(); }
    void connect() { model->connected.mutate([](auto& phones) { phones[ClientID{1}] = "Phone"; }); }

    // Starts a reading; the flag turns true when it ends.
    std::shared_ptr<bool> startReading() {
        // Shared with the callback, so the flag stays valid when a test drops the returned
        // pointer.
        auto ended = std::make_shared<bool>(false);
        music().read([ended] { *ended = true; });
        return ended;
    }
    // One reading on an idle actor: two reads, then the scan.
    void read() {
        auto ended = startReading();
        // Two reads of 100 ms end at 200 ms; a script still queued would push them later and fail
        // the check below.
        fakes.loop->advanceBy(scripts->readTime * 2);
        fakes.loop->runUntilIdle();
        ASSERT_TRUE(*ended);
    }
    // Lets every script in flight end.
    void settle() { fakes.loop->advanceBy(seconds(40)); }
    // A route change through the model's wrapper; the result lands in the returned slot.
    std::shared_ptr<std::optional<ErrorText>> change(std::vector<std::string> names) {
        // The outer optional is empty until the change has ended; the inner one is empty on
        // success and otherwise holds the error. Hence the double dereference in tests, after
        // has_value() is asserted.
        auto result = std::make_shared<std::optional<ErrorText>>();
        auto steps = scripts;
        music().change(
            names, [steps, names](ErrorCompletion done) { steps->setMusicSpeakers(names, false, std::move(done)); },
            [result](ErrorText error) { *result = error; });
        return result;
    }

    std::size_t audioPushes() const {
        return std::size_t(std::count_if(fakes.server->pushes.begin(), fakes.server->pushes.end(),
                                         [](const Message& m) { return m.is<msg::audio>(); }));
    }
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : logs.lines()) {
            if (line.starts_with(prefix)) out.push_back(line);
        }
        return out;
    }

    Fakes fakes;
    LogCapture logs{fakes.recorder};
    std::shared_ptr<QueuedMusicScripts> scripts = std::make_shared<QueuedMusicScripts>(fakes.loop);
    std::shared_ptr<FakeAirPlayBrowser> browser = std::make_shared<FakeAirPlayBrowser>(fakes.recorder);
    std::shared_ptr<HelperModel> model;
};

// MARK: reading

TEST_F(MusicAirPlayModelTest, TheLastPhoneLeavingClearsEverythingWithOnePush) {
    scripts->route = route({"Kitchen"});
    scripts->speakers = std::vector<Reading>{row("Kitchen", true, true)};
    read();
    ASSERT_TRUE(music().route());
    ASSERT_EQ(audioPushes(), 1u);

    model->connected.set({});
    scripts->calls.clear();
    read();
    read();
    // One push from the first reading and one for the clearing; the second reading without phones
    // finds nothing left to clear.
    EXPECT_EQ(audioPushes(), 2u);
    EXPECT_FALSE(music().route());
    EXPECT_FALSE(music().speakers());
    EXPECT_FALSE(music().headphones());
    EXPECT_THAT(scripts->calls, IsEmpty());
    const auto& last = fakes.server->pushes.back().get<msg::audio>()->value;
    EXPECT_FALSE(last.musicAirPlay);
    EXPECT_FALSE(last.headphones);
}

TEST_F(MusicAirPlayModelTest, AFirstReadingStoresEvenWhenMusicIsSilentAndAnUnchangedOneDoesNot) {
    read();
    EXPECT_EQ(audioPushes(), 1u);
    EXPECT_EQ(music().headphones(), (std::vector<Headphones>{Headphones{"Buds", "a1:b2:c3:d4:e5:f6"}}));
    EXPECT_THAT(scripts->calls, ElementsAre("musicRoute", "musicSpeakers"));
    read();
    EXPECT_EQ(audioPushes(), 1u);
    EXPECT_THAT(lines("[airplay]"), IsEmpty());
}

TEST_F(MusicAirPlayModelTest, AReadingOverlappingARouteChangeIsDropped) {
    // Music already answers with the new route while the change is still under way.
    scripts->route = route({"Kitchen"});
    scripts->speakers = std::vector<Reading>{row("Kitchen", true, true)};
    auto ended = startReading();
    // At 50 ms the reading's first 100 ms script is still running, so the change begins inside the
    // reading.
    fakes.loop->advanceBy(milliseconds(50));
    auto changed = change({"Kitchen"});
    settle();
    EXPECT_TRUE(*ended);
    ASSERT_TRUE(changed->has_value());
    EXPECT_FALSE(**changed);
    // The change had no stored route to adjust, and the reading was discarded.
    EXPECT_FALSE(music().route());
    EXPECT_FALSE(music().speakers());
    EXPECT_EQ(audioPushes(), 0u);
    // A change moves the epoch on by two in total, so one gives 2 here and two give 4 in
    // AFailingFirstChangeLeavesTheSecondsWish.
    EXPECT_EQ(music().epoch(), 2);
}

TEST_F(MusicAirPlayModelTest, AFreshWishHoldsBackADisagreeingReadingUntilItExpires) {
    // A change to Kitchen alone: Music took it, yet answers Den for a while.
    const TimePoint made = fakes.loop->now();
    change({"Kitchen"});
    scripts->route = route({"Den"});
    scripts->speakers = std::vector<Reading>{row("Kitchen", false, true), row("Den", true, true)};

    fakes.loop->advanceBy(milliseconds(900));
    read();  // ends 1 s after the wish
    EXPECT_FALSE(music().route());
    EXPECT_TRUE(music().wish());
    EXPECT_EQ(audioPushes(), 0u);

    // A reading takes 200 ms, so starting at 2800 ms makes it end at 3000. The 3 s count from the
    // moment the change was asked for, not from the script's end at 500 ms, and a reading exactly
    // on the limit is already accepted.
    fakes.loop->advanceBy(made + milliseconds(2800) - fakes.loop->now());
    read();  // ends exactly when the wish runs out
    EXPECT_EQ(fakes.loop->now(), made + seconds(3));
    EXPECT_FALSE(music().wish());
    EXPECT_EQ(music().route(), route({"Den"}));
    EXPECT_EQ(audioPushes(), 1u);
}

TEST_F(MusicAirPlayModelTest, AReadingThatAgreesWithTheWishClearsIt) {
    change({"Den"});
    fakes.loop->advanceBy(scripts->stepTime);
    // A successful change does not clear its wish; it stays for a later reading to agree with or
    // to find expired.
    ASSERT_TRUE(music().wish());
    scripts->route = route({"Den"});
    scripts->speakers = std::vector<Reading>{row("Den", true, true)};
    read();
    // The reading ends 700 ms after the change, well inside the 3 s, so agreement and not expiry
    // removed the wish.
    EXPECT_FALSE(music().wish());
    EXPECT_TRUE(music().route());
}

TEST_F(MusicAirPlayModelTest, ASpeakerSelectedButUnavailableIsStuckFromFourSecondsOnLoggedOnce) {
    scripts->speakers = std::vector<Reading>{row("Den", true, false), row("Kitchen", false, true)};
    std::vector<bool> stuck;
    for (int i = 0; i < 5; ++i) {
        read();
        stuck.push_back(music().speakers()->at(0).stuck.value());
        EXPECT_EQ(music().speakers()->at(1).stuck, std::optional<bool>(false));
        // The reading itself took 200 ms, so waiting 1800 more keeps the readings exactly 2 s
        // apart: 0, 2, 4, 6 and 8.
        fakes.loop->advanceBy(seconds(2) - scripts->readTime * 2);
    }
    // Four seconds counts as stuck already, hence true from the third reading; the next two stay
    // true without logging again.
    EXPECT_EQ(stuck, (std::vector<bool>{false, false, true, true, true}));
    EXPECT_THAT(lines("[airplay] Music cannot reach"),
                ElementsAre("[airplay] Music cannot reach Den (selected, not available)"));

    // Available again: the timer starts afresh.
    scripts->speakers = std::vector<Reading>{row("Den", true, true)};
    read();
    EXPECT_FALSE(music().unreachableSince().count("Den"));
    EXPECT_EQ(music().speakers()->at(0).stuck, std::optional<bool>(false));
}

TEST_F(MusicAirPlayModelTest, UnreachableOnlyForASpeakerTheNetworkSees) {
    struct Row {
        std::string label;
        bool seen;
        bool storedBefore;
        std::vector<bool> listed;  // at 0, 2, 4 s
    };
    // An unseen speaker that was not stored stays unlisted. One the network sees is added once 4 s
    // have passed, while one stored before stays listed throughout and is only marked unreachable
    // at 4 s.
    const std::vector<Row> rows = {
        {"not on the network", false, false, {false, false, false}},
        {"on the network", true, false, {false, false, true}},
        {"on the network and listed before", true, true, {true, true, true}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // Stored before: Attic listed, or no speakers at all; no timer runs.
        scripts->speakers =
            r.storedBefore ? std::optional(std::vector<Reading>{row("Attic", false, true)}) : std::nullopt;
        read();
        ASSERT_EQ(music().speakers().has_value(), r.storedBefore);
        ASSERT_FALSE(music().route());
        ASSERT_THAT(music().revivableSince(), IsEmpty());
        // Names must match exactly: "attic" in lower case does not count as seeing Attic.
        browser->names = r.seen ? std::set<std::string>{"Attic", "attic "} : std::set<std::string>{"attic"};
        scripts->speakers = std::vector<Reading>{row("Attic", false, false)};
        fakes.recorder->clear();
        std::vector<bool> listed;
        std::vector<bool> unreachable;
        for (int i = 0; i < 3; ++i) {
            const auto now = fakes.loop->now();
            const auto judged = music().speakerStatus(scripts->speakers);
            ASSERT_TRUE(judged);
            listed.push_back(!judged->empty());
            unreachable.push_back(!judged->empty() && judged->front().unreachable.value());
            // Pads to the full 2 s, so the judgements fall at 0, 2 and 4 s whatever time the
            // judging itself took.
            fakes.loop->advanceBy(now + seconds(2) - fakes.loop->now());
        }
        EXPECT_EQ(listed, r.listed);
        EXPECT_EQ(unreachable, (std::vector<bool>{false, false, r.seen}));
        EXPECT_EQ(lines("[airplay] Music cannot reach").size(), r.seen ? 1u : 0u);
        if (r.seen) {
            EXPECT_THAT(lines("[airplay] Music cannot reach"),
                        ElementsAre("[airplay] Music cannot reach Attic (not available, but on the network)"));
        }
    }
}

TEST_F(MusicAirPlayModelTest, NoReadingsEmptyBothTimersAndAnEmptyListKeepsThem) {
    // Den looks stuck, and Attic, which Music lost, is on the network: both timers run.
    browser->names = {"Attic"};
    // Each row starts one timer: Den is selected but unavailable, Attic is unselected and
    // unavailable yet seen on the network.
    music().speakerStatus(std::vector<Reading>{row("Den", true, false), row("Attic", false, false)});
    ASSERT_EQ(music().unreachableSince().size(), 1u);
    ASSERT_EQ(music().revivableSince().size(), 1u);
    EXPECT_EQ(music().speakerStatus(std::vector<Reading>{}), std::vector<AirPlaySpeaker>{});
    EXPECT_EQ(music().unreachableSince().size(), 1u);
    EXPECT_EQ(music().revivableSince().size(), 1u);
    EXPECT_FALSE(music().speakerStatus(std::nullopt));
    EXPECT_THAT(music().unreachableSince(), IsEmpty());
    EXPECT_THAT(music().revivableSince(), IsEmpty());
}

TEST_F(MusicAirPlayModelTest, TheRouteIsLoggedOnlyWhenMusicStartsOrStopsPlayingToSpeakers) {
    read();
    scripts->route = route({"Kitchen"}, 0.45f);
    read();
    // A change of volume alone is stored and pushed but not logged, which is why four readings
    // give four pushes and just two lines.
    scripts->route = route({"Kitchen"}, 0.6f);
    read();
    scripts->route.reset();
    read();
    EXPECT_THAT(lines("[airplay] music"),
                ElementsAre("[airplay] music to Kitchen at 45", "[airplay] music through the Mac"));
    EXPECT_EQ(audioPushes(), 4u);
}

// The product must stay in float. 0.45f lies just under 0.45, and times 100 it rounds to 45.0 in
// float, but in double it would be about 44.9999988 and truncate to 44. 0.999f gives 99.9 and so
// 99, not 100.
TEST(MusicAirPlayWording, VolumeIsTruncatedAsAFloatPercentage) {
    const std::vector<std::pair<MusicAirPlay, std::string>> rows = {
        {route({"Kitchen", "Den"}, 0.45f), "to Kitchen, Den at 45"},
        {route({"Kitchen"}, 0.999f), "to Kitchen at 99"},
        {route({"Kitchen"}, 1.0f), "to Kitchen at 100"},
        {route({"Kitchen"}, 0.0f), "to Kitchen at 0"},
        {route({}, 0.07f), "to  at 7"},
    };
    for (const auto& [value, text] : rows) EXPECT_EQ(MusicRouting::describe(value), text);
}

TEST_F(MusicAirPlayModelTest, MacListeningSwitchesTheMeterAndRestartsARunningOne) {
    fakes.meter->running_ = true;
    scripts->route = route({"Kitchen"}, 0.45f, true);
    read();
    EXPECT_FLOAT_EQ(fakes.meter->gain(), 30.0f);
    EXPECT_EQ(fakes.meter->listenTo, std::optional<std::string>("com.apple.AirPlayXPCHelper"));
    EXPECT_TRUE(fakes.recorder->has("log: [meter] hears AirPlay's part for the Mac alone, silent on the Mac"));
    EXPECT_TRUE(fakes.recorder->has("log: [meter] stopped"));
    EXPECT_TRUE(fakes.recorder->has("meter.stop"));
    EXPECT_TRUE(fakes.recorder->has("meter.start"));

    // The same source again changes nothing but the gain.
    fakes.recorder->clear();
    // A value unlike the expected 30 shows that the gain is written again even though the source
    // is the same.
    fakes.meter->setGain(2.0f);
    music().setMeterSource(true);
    EXPECT_FLOAT_EQ(fakes.meter->gain(), 30.0f);
    EXPECT_THAT(fakes.recorder->events, IsEmpty());

    // A stopped meter only takes the source for its next start.
    fakes.meter->running_ = false;
    scripts->route = route({"Kitchen"}, 0.45f, false);
    read();
    EXPECT_FLOAT_EQ(fakes.meter->gain(), 1.0f);
    EXPECT_FALSE(fakes.meter->listenTo);
    EXPECT_TRUE(fakes.recorder->has("log: [meter] hears the whole Mac again"));
    EXPECT_FALSE(fakes.recorder->has("meter.stop"));
    EXPECT_FALSE(fakes.recorder->has("meter.start"));
}

// MARK: route changes

TEST_F(MusicAirPlayModelTest, ASpeakerSetUpdatesAtOnceAndALaterStaleReadingIsDropped) {
    scripts->route = route({"Kitchen"});
    scripts->speakers = std::vector<Reading>{row("Kitchen", true, true), row("Den", false, true), row("Bath", false, true)};
    read();
    const std::size_t before = audioPushes();

    auto changed = change({"Kitchen", "Den"});
    // The script has not ended yet; the answer already comes from the wish.
    EXPECT_TRUE(music().isOnSpeakers());
    fakes.loop->advanceBy(scripts->stepTime);
    ASSERT_TRUE(changed->has_value());
    EXPECT_EQ(music().route()->speakers, (std::vector<std::string>{"Kitchen", "Den"}));
    EXPECT_EQ(music().speakers()->at(0).selected, true);
    EXPECT_EQ(music().speakers()->at(1).selected, true);
    EXPECT_EQ(music().speakers()->at(2).selected, false);
    EXPECT_EQ(audioPushes(), before + 1);

    // Music still reports Kitchen alone a second after the change.
    fakes.loop->advanceBy(milliseconds(300));
    // 500 + 300 + 200 ms puts the end of this reading at 1 s, inside the wish's 3 s, so its
    // disagreement is dropped and the wish stays.
    read();
    EXPECT_EQ(music().route()->speakers, (std::vector<std::string>{"Kitchen", "Den"}));
    EXPECT_TRUE(music().wish());
    EXPECT_EQ(audioPushes(), before + 1);
}

TEST_F(MusicAirPlayModelTest, ASpeakerSetWhileMusicPlaysOnTheMacChangesNothingUntilAReading) {
    scripts->speakers = std::vector<Reading>{row("Kitchen", false, true)};
    read();
    const std::size_t before = audioPushes();
    // The change succeeds, but with no stored route there is nothing to adjust. The timer is
    // stopped, so settling brings no reading either.
    change({"Kitchen"});
    settle();
    EXPECT_FALSE(music().route());
    EXPECT_FALSE(music().speakers()->at(0).selected);
    EXPECT_EQ(audioPushes(), before);
}

TEST_F(MusicAirPlayModelTest, AFailingFirstChangeLeavesTheSecondsWish) {
    // The key names Den, so just the first change fails; the second one matches no key.
    scripts->errors["setMusicSpeakers [Den]"] = "AppleScript error Den is busy";
    auto first = change({"Den"});
    auto second = change({"Kitchen"});
    const std::int64_t secondID = music().wish()->id;
    fakes.loop->advanceBy(scripts->stepTime);
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(**first, ErrorText("AppleScript error Den is busy"));
    ASSERT_TRUE(music().wish());
    // A failing change withdraws the wish only if it is still its own, told by the id; by now the
    // second change has replaced it.
    EXPECT_EQ(music().wish()->id, secondID);
    EXPECT_EQ(music().wish()->speakers, std::set<std::string>{"Kitchen"});
    // The second script started at 500 ms and ends at 1000, so it is still under way here.
    EXPECT_EQ(music().changesUnderWay(), 1);
    settle();
    EXPECT_EQ(music().changesUnderWay(), 0);
    EXPECT_EQ(music().epoch(), 4);

    // A failing change withdraws its own wish.
    scripts->errors["setMusicSpeakers [Bath]"] = "no";
    change({"Bath"});
    settle();
    EXPECT_FALSE(music().wish());
}

TEST_F(MusicAirPlayModelTest, BackToTheMacDeselectsEverySpeakerAndHearsTheWholeMac) {
    scripts->route = route({"Kitchen", "Den"}, 0.45f, true);
    scripts->speakers = std::vector<Reading>{row("Kitchen", true, true), row("Den", true, true)};
    read();
    ASSERT_EQ(fakes.meter->listenTo, std::optional<std::string>("com.apple.AirPlayXPCHelper"));
    const std::size_t before = audioPushes();
    scripts->calls.clear();

    // Preset to a text so that a callback that never comes is told apart from success, which
    // leaves the error empty.
    ErrorText result = std::string("unset");
    music().backToMac([&](ErrorText error) { result = error; });
    EXPECT_FALSE(music().isOnSpeakers());
    settle();
    EXPECT_FALSE(result);
    // One script with an empty list does it; no reading follows, so the checks below see what the
    // change itself stored.
    EXPECT_THAT(scripts->calls, ElementsAre("setMusicSpeakers [] keepMac false"));
    EXPECT_FALSE(music().route());
    EXPECT_FALSE(fakes.meter->listenTo);
    EXPECT_FLOAT_EQ(fakes.meter->gain(), 1.0f);
    for (const auto& s : *music().speakers()) EXPECT_FALSE(s.selected) << s.name;
    EXPECT_EQ(audioPushes(), before + 1);
}

TEST_F(MusicAirPlayModelTest, MusicIsOnSpeakersFollowsTheWishBeforeTheStoredRoute) {
    scripts->route = route({"Kitchen"});
    read();
    ASSERT_TRUE(music().route());
    change({});
    EXPECT_FALSE(music().isOnSpeakers());
    settle();

    // No route, no speakers: a reading after the wish ran out agrees with it and clears it.
    scripts->route.reset();
    read();
    ASSERT_FALSE(music().route());
    ASSERT_FALSE(music().speakers());
    ASSERT_FALSE(music().wish());
    EXPECT_FALSE(music().isOnSpeakers());
    change({"Kitchen"});
    EXPECT_TRUE(music().isOnSpeakers());
    // The wish's time is not looked at.
    fakes.loop->advanceBy(seconds(10));
    EXPECT_TRUE(music().isOnSpeakers());
}

// MARK: repair and revive

TEST_F(MusicAirPlayModelTest, AFailedRepairLogsItAndReadingsDuringTheRestartAreDropped) {
    scripts->route = route({"Kitchen"});
    scripts->speakers = std::vector<Reading>{row("Kitchen", true, false)};
    read();
    const std::size_t before = audioPushes();
    ASSERT_EQ(music().unreachableSince().count("Kitchen"), 1u);
    scripts->errors["restartMusic"] = "AppleScript error Music did not quit";
    scripts->calls.clear();

    music().repair({{"Kitchen", 0.5f}}, true);
    // Music changes its mind while the restart holds the actor; readings wait behind it.
    scripts->route = route({"Den"});
    scripts->speakers = std::vector<Reading>{row("Den", true, true)};
    for (int i = 0; i < 5; ++i) {
        // Not read(), which demands an end within 200 ms: the five readings span 10 s while the
        // restart holds the actor for 15.
        startReading();
        fakes.loop->advanceBy(seconds(2));
    }
    EXPECT_EQ(music().route(), route({"Kitchen"}));
    EXPECT_EQ(audioPushes(), before);
    settle();

    EXPECT_THAT(lines("[airplay] Music restarted"),
                ElementsAre("[airplay] Music restarted in 15.0 s: AppleScript error Music did not quit"));
    // The timers are emptied although the restart failed, so a speaker still out of reach must
    // last another 4 s to be judged stuck.
    EXPECT_THAT(music().unreachableSince(), IsEmpty());
    EXPECT_FALSE(music().isRestarting());
    EXPECT_EQ(scripts->calls.front(), "restartMusic [Kitchen] keepMac true");
    // The repair's own reading, after the restart, is the one stored.
    EXPECT_EQ(music().route(), route({"Den"}));
    EXPECT_EQ(audioPushes(), before + 1);
}

TEST_F(MusicAirPlayModelTest, ASuccessfulReviveEmptiesBothTimersAndNamesTheSpeakers) {
    // Kitchen looks stuck, and Attic, which Music lost, is on the network.
    browser->names = {"Attic"};
    music().speakerStatus(std::vector<Reading>{row("Kitchen", true, false), row("Attic", false, false)});
    ASSERT_FALSE(music().unreachableSince().empty());
    ASSERT_FALSE(music().revivableSince().empty());
    // Shown with one decimal, so 14.230 s becomes 14.2 in the log line.
    scripts->restartTime = milliseconds(14230);
    music().revive({{"Kitchen", 0.5f}, {"Attic", 0.4f}}, false);
    settle();
    EXPECT_THAT(lines("[airplay] Music restarted"),
                ElementsAre("[airplay] Music restarted in 14.2 s, playing to Kitchen, Attic"));
    EXPECT_THAT(music().unreachableSince(), IsEmpty());
    EXPECT_THAT(music().revivableSince(), IsEmpty());
    EXPECT_FALSE(music().isRestarting());
    EXPECT_EQ(scripts->calls.front(), "restartMusic [Kitchen,Attic] keepMac false");
    // A reading follows the restart, and its speaker list is the last script asked for.
    EXPECT_EQ(scripts->calls.back(), "musicSpeakers");
}

// MARK: headphones

TEST_F(MusicAirPlayModelTest, HeadphonesAtTheThirdCheckTakeTheOutputAndMusicBackToTheMac) {
    scripts->route = route({"Kitchen"});
    scripts->speakers = std::vector<Reading>{row("Kitchen", true, true)};
    read();
    scripts->calls.clear();
    // From here Music answers as it will once it is back on the Mac, so the reading after the
    // change agrees with it.
    scripts->route.reset();
    scripts->speakers = std::vector<Reading>{row("Kitchen", false, true)};

    music().awaitHeadphonesOutput("a1:b2:c3:d4:e5:f6");
    fakes.loop->advanceBy(milliseconds(400));
    AudioDevice buds;
    buds.id = 40;
    buds.name = "Buds";
    // Same device as the address passed above, in another form: upper case, dashes for colons and
    // an added suffix. The match must bridge these.
    buds.uid = "A1-B2-C3-D4-E5-F6:output";
    fakes.audio->state.outputs = {buds};
    fakes.loop->advanceBy(milliseconds(99));
    // The output appeared at 400 ms, yet at 499 nothing has happened: it is found by the next
    // check, not by its arrival.
    EXPECT_THAT(lines("[bluetooth]"), IsEmpty());
    settle();

    EXPECT_THAT(lines("[bluetooth]"), ElementsAre("[bluetooth] Buds is the output"));
    EXPECT_THAT(lines("[airplay] music back"), ElementsAre("[airplay] music back to the Mac"));
    // Music is moved first and read afterwards, so the stored state comes from after the move.
    EXPECT_THAT(scripts->calls, ElementsAre("setMusicSpeakers [] keepMac false", "musicRoute", "musicSpeakers"));
    EXPECT_FALSE(music().route());
}

}  // namespace
}  // namespace brevanto::testing
