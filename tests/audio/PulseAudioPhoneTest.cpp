// A paired phone changes this machine's sound: the whole helper over 127.0.0.1 with its audio
// controllers on a private PulseAudio server, checked with the server's own pactl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>

#include "HelperFixture.h"
#include "PulseTestSupport.h"
#include "core/app/ControllerWiring.h"
#include "audio/AudioProperties.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/PulseAudioHal.h"
#include "platform/linux/PosixProcessLauncher.h"

namespace brevanto::e2e {
namespace {

using ::testing::HasSubstr;
using testing::eventually;
using testing::indexOf;
using testing::pactl;

// Puts the helper between a paired phone and a live PulseAudio server and checks both ends: the
// answers and pushes the phone gets, and what pactl says of the server. adjust places the HAL and
// the audio controllers wired to it in the helper's environment; a test then calls phone to pair
// and connect before it sends requests. Changes travel from the phone to the server, or from the
// server through the HAL to the phone as pushes. PulseAudioMeterTest adds level metering on top,
// with TonePlayer supplying sound of a known pitch and loudness.
class PulseAudioPhoneTest : public HelperFixture {
protected:
    void adjust(HelperEnvironment& environment) override {
        // Resetting before connecting means the HAL's first reading is of the fresh state, not of
        // what an earlier test left.
        testing::resetPulseServer();
        auto platform = basicPlatform(Runtime::real(environment.mainLoop));
        hal = PulseAudioHal::connect();
        // A failed assertion returns from adjust alone, leaving the environment without the
        // platform set below.
        ASSERT_TRUE(hal) << "no PulseAudio server";
        // The HAL has to be in the platform before wireControllers receives it, as the audio
        // controllers are to work on this one.
        platform->audio = hal;
        environment.platform = platform;
        const ControllerFactory wired = wireControllers(platform);
        // Just the three audio controllers are taken over; the environment's others stay as they
        // were.
        environment.controllers.audioControl = wired.audioControl;
        environment.controllers.audioWatcher = wired.audioWatcher;
        environment.controllers.soundMeter = wired.soundMeter;
    }

    // A paired phone that has said hello.
    std::unique_ptr<ControlPhone> phone() {
        // Pairing comes first because its key is what the hello needs.
        const PairingResult paired = pair("PHONE-A", "Anna");
        return helloPhone("PHONE-A", paired.key, "Anna");
    }

    // The audio pushes once the helper has answered a ping sent after the first of them.
    static std::vector<AudioState> settledAudioPushes(ControlPhone& phone, Changes& changes) {
        EXPECT_TRUE(changes.waitUntil([&] { return !phone.pushesOf<msg::audio>().empty(); }))
            << "no audio push";
        // The round trip gives a surplus push time to arrive, which lets the tests below insist on
        // exactly one.
        EXPECT_TRUE(phone.answer(msg::ping{}).get<msg::pong>());
        std::vector<AudioState> states;
        for (const auto& push : phone.pushesOf<msg::audio>()) states.push_back(push.value);
        return states;
    }

    std::vector<AudioObjectID> processObjects() {
        std::uint32_t size = 0;
        // An error and an empty list look the same to the caller: no ids.
        if (hal->getPropertyDataSize(audiohal::systemObject, audiohal::kProcesses, size) != 0) return {};
        std::vector<AudioObjectID> ids(size / 4);
        if (ids.empty() || hal->getPropertyData(audiohal::systemObject, audiohal::kProcesses, size, ids.data()) != 0) {
            return {};
        }
        return ids;
    }

    // The same object the helper uses, so a test sees its connection state and its process ids.
    std::shared_ptr<PulseAudioHal> hal;
};

TEST_F(PulseAudioPhoneTest, VolumeSetChangesTheSinkAndComesBackAsOnePush) {
    auto anna = phone();
    EXPECT_TRUE(anna->answer(msg::volumeSet{0.3f}).get<msg::done>());
    EXPECT_THAT(pactl({"get-sink-volume", "speakers"}), HasSubstr("30%"));
    const auto pushes = settledAudioPushes(*anna, *changes);
    // The phone's own write also comes back as a change event from the server; together they must
    // not make two pushes.
    ASSERT_EQ(pushes.size(), 1u);
    ASSERT_TRUE(pushes[0].volume);
    // The server keeps volumes as whole numbers on its own scale, so 0.3 need not return exactly.
    EXPECT_NEAR(*pushes[0].volume, 0.3f, 0.01f);
}

TEST_F(PulseAudioPhoneTest, OutputSetMakesTheHeadsetTheDefaultSink) {
    auto anna = phone();
    const AudioObjectID headset = PulseAudioHal::sinkID(indexOf("sinks", "headset"));
    EXPECT_TRUE(anna->answer(msg::outputSet{headset}).get<msg::done>());
    EXPECT_EQ(pactl({"get-default-sink"}), "headset");
    const auto pushes = settledAudioPushes(*anna, *changes);
    ASSERT_FALSE(pushes.empty());
    // The last push is what counts, as moving the default may be reported in more than one step.
    EXPECT_EQ(pushes.back().defaultOutput, headset);
}

TEST_F(PulseAudioPhoneTest, AMuteFromOutsideBringsExactlyOnePush) {
    auto anna = phone();
    // The helper has no part in this change and can learn of it from the server alone.
    pactl({"set-sink-mute", "speakers", "1"});
    const auto pushes = settledAudioPushes(*anna, *changes);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].outputMuted, true);
}

TEST_F(PulseAudioPhoneTest, MicMuteSetMutesTheSource) {
    auto anna = phone();
    EXPECT_TRUE(anna->answer(msg::micMuteSet{true}).get<msg::done>());
    // The request names no device; it acts on the default input, which is "mic" on this server.
    EXPECT_THAT(pactl({"get-source-mute", "mic"}), HasSubstr("yes"));
}

// A tone played into the speakers by pacat, as float32 stereo at 48 kHz from a file written
// here; the player's binary is named `binary` in its streams. Ended by its PID.
class TonePlayer {
public:
    TonePlayer(double frequency, float amplitude, std::string binary) : binary_(std::move(binary)) {
        // mkstemp fills in the X's, so this must be an array and not a pointer to a literal.
        char pattern[] = "/tmp/brevanto-tone.XXXXXX";
        const int fd = ::mkstemp(pattern);
        path_ = pattern;
        // 48000 frames a second, two channels, ten seconds: 960000 samples. pacat ends when the
        // file does, so whatever needs the tone has to be measured within that time.
        std::vector<float> samples(48000 * 2 * 10);
        for (std::size_t i = 0; i < samples.size() / 2; ++i) {
            // At 1000 Hz a period is 48 frames, so frame 12 is the crest and holds the full
            // amplitude. Both channels get the same value.
            const auto s = amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(i) / 48000.0));
            samples[2 * i] = s;
            samples[2 * i + 1] = s;
        }
        FILE* file = ::fdopen(fd, "wb");
        std::fwrite(samples.data(), sizeof(float), samples.size(), file);
        // Closes the descriptor from mkstemp as well, and flushes the samples so that the player
        // finds a complete file.
        std::fclose(file);
    }
    void start() {
        // A short buffer: the null sink's latency, which delays every reading, follows its streams'.
        launched_ = launcher_.launch({"pacat", "--format=float32le", "--rate=48000", "--channels=2", "-d", "speakers",
                                      "--latency-msec=20",
                                      "--property=application.process.binary=" + binary_, path_});
        EXPECT_TRUE(launched_.process) << launched_.error.value_or("?");
    }
    ~TonePlayer() {
        // The player is ended before its file is removed.
        stop();
        std::filesystem::remove(path_);
    }
    void stop() {
        // May be called twice, since a test can stop the tone itself and the destructor does so
        // again. It also does nothing when the launch failed.
        if (!launched_.process || stopped_) return;
        stopped_ = true;
        launched_.process->terminate();
        // Once this returns the player has exited, so no more sound comes from it.
        launched_.process->wait();
    }

private:
    std::string binary_;
    std::string path_;
    PosixProcessLauncher launcher_;
    ProcessLauncher::Launched launched_;
    bool stopped_ = false;
};

class PulseAudioMeterTest : public PulseAudioPhoneTest {
protected:
    void SetUp() override {
        PulseAudioPhoneTest::SetUp();
        // At full volume a lowered sink cannot be the reason for weak readings.
        pactl({"set-sink-volume", "speakers", "100%"});
        anna = phone();
        // Turns the meter on as a setting; it is running once a phone also watches, which
        // watchLevels asks for.
        ASSERT_TRUE(anna->answer(msg::levelMeterSet{true}).get<msg::done>());
    }

    void watchLevels() {
        ASSERT_TRUE(anna->answer(msg::watchLevels{true}).get<msg::done>());
        // The model is read on the helper's main loop, not from the test's thread.
        ASSERT_TRUE(onMain([](HelperModel& m) { return m.meter()->running(); })) << log->dump();
    }

    std::vector<float> levels() const {
        std::vector<float> out;
        for (const auto& push : anna->pushesOf<msg::level>()) out.push_back(push.value);
        return out;
    }
    // The level pushes that come after the ones already there: at least `count` of them.
    std::vector<float> nextLevels(std::size_t count) {
        // Pushes are kept in order, so the old count is where the new ones begin. With 40 present
        // and 25 wanted it waits for 65 and returns everything from index 40 on, which may be more
        // than 25.
        const std::size_t before = levels().size();
        EXPECT_TRUE(changes->waitUntil([&] { return levels().size() >= before + count; }, std::chrono::seconds(5)))
            << "levels stopped coming";
        auto all = levels();
        return std::vector<float>(all.begin() + std::ptrdiff_t(before), all.end());
    }
    // What pactl says of a sink's latency, in seconds.
    static double sinkLatency(const std::string& sink) {
        const std::string list = pactl({"list", "sinks"});
        // The line break in the pattern keeps a sink whose name merely begins the same from
        // matching.
        const auto at = list.find("Name: " + sink + "\n");
        const auto latency = list.find("Latency: ", at);
        // A missing sink or figure gives 99 seconds, which no caller takes for a short latency, so
        // polling goes on.
        if (at == std::string::npos || latency == std::string::npos) return 99;
        // Skips the nine characters of "Latency: "; stod stops at the unit, and microseconds
        // become seconds: 20000 gives 0.02.
        return std::stod(list.substr(latency + 9)) / 1e6;
    }
    static std::string text(const std::vector<float>& values) {
        std::string out;
        // Five characters are enough to read: 0.512345 is shown as 0.512.
        for (float v : values) out += std::to_string(v).substr(0, 5) + " ";
        return out;
    }
    static float highest(const std::vector<float>& values) {
        // Without readings the highest is 0, so a threshold is simply not reached.
        return values.empty() ? 0.0f : *std::max_element(values.begin(), values.end());
    }

    std::unique_ptr<ControlPhone> anna;
};

TEST_F(PulseAudioMeterTest, AToneReachesAWatchingPhoneAndSilenceBringsTheLevelDown) {
    TonePlayer tone(1000.0, 0.5f, "brevanto-tone");
    tone.start();
    const AudioObjectID speakers = PulseAudioHal::sinkID(indexOf("sinks", "speakers"));
    ASSERT_TRUE(eventually([&] {
        return audio::readUInt32Property(*hal, speakers, audiohal::address(audiohal::runningSomewhere)) == 1u;
    })) << "the tone does not play";
    // An idle null sink renders up to 2 s ahead; that has to drain before the tone is heard.
    ASSERT_TRUE(eventually([&] { return sinkLatency("speakers") < 0.1; })) << sinkLatency("speakers");
    // The clock starts after the sink has drained, so the two seconds cover the meter and not the
    // server's buffer.
    const auto started = std::chrono::steady_clock::now();
    watchLevels();
    ASSERT_TRUE(changes->waitUntil([&] { return highest(levels()) > 0.1f; }, std::chrono::seconds(2)))
        << "no level above 0.1 among " << levels().size() << "; highest " << highest(levels()) << "\n"
        << log->dump();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    tone.stop();
    // The most recent level must be low; earlier ones were loud and remain in the list.
    EXPECT_TRUE(changes->waitUntil([&] { return !levels().empty() && levels().back() < 0.05f; }, std::chrono::seconds(3)))
        << "last level " << levels().back();
}

TEST_F(PulseAudioMeterTest, ListeningToOneStreamDoesNotHearALouderOne) {
    TonePlayer tone(1000.0, 0.05f, "brevanto-tone");
    TonePlayer louder(200.0, 0.8f, "brevanto-louder");
    tone.start();
    louder.start();
    watchLevels();
    // The whole output hears the louder stream.
    nextLevels(50);
    const float whole = highest(nextLevels(25));
    EXPECT_GT(whole, 0.7f) << log->dump() << text(levels());

    // The player has to be in the process list under its binary's name before the meter is told to
    // follow it.
    ASSERT_TRUE(eventually([&] {
        for (AudioObjectID object : processObjects()) {
            std::optional<std::string> binary;
            hal->getStringProperty(object, audiohal::address(audiohal::processBundleID), binary);
            if (binary == "brevanto-tone") return true;
        }
        return false;
    }));
    // The new choice is set before the restart, so the capture updateMeter starts is made for that
    // stream. All three steps run in one turn of the main loop, with nothing in between to start
    // the meter on the old choice.
    onMain([](HelperModel& m) {
        m.meter()->listenTo = "brevanto-tone";
        m.stopMeter();
        m.updateMeter();
    });
    ASSERT_TRUE(onMain([](HelperModel& m) { return m.meter()->running(); })) << log->dump();
    // The old capture must have gone exactly once, with status 0 from each of its four steps.
    EXPECT_EQ(log->count("[meter] taken down (stop 0, io proc 0, aggregate 0, tap 0), IO still running: no", ""), 1u)
        << log->dump();

    // The level settles on the quiet tone alone, once the readings held back by the delay
    // of the moment before the new capture lowered the sink's latency have arrived.
    const auto lastQuiet = [&] {
        const auto all = levels();
        if (all.size() < 100) return false;
        const std::vector<float> last(all.end() - 100, all.end());
        // All of the last 100 readings must be low, so one loud reading among them prolongs the
        // wait. If the whole output read 0.8, the bound is 0.6.
        return highest(last) < whole - 0.2f;
    };
    EXPECT_TRUE(changes->waitUntil(lastQuiet, std::chrono::seconds(8))) << log->dump() << text(levels());
    // Measured again on new readings, so the result does not rest on those that ended the wait.
    const auto quiet = nextLevels(25);
    EXPECT_LT(highest(quiet), whole - 0.2f) << text(quiet);
    // The lower bound tells the quiet tone from silence: following the wrong stream or none would
    // also pass the check above. Levels are not amplitudes, as a tone of 0.05 has to read above
    // 0.1.
    EXPECT_GT(*std::min_element(quiet.begin(), quiet.end()), 0.1f) << "the tone itself is not heard";
}

// Run on its own: it ends the private server.
TEST_F(PulseAudioPhoneTest, ServerGoneRequestsFailInTimeAndTheHelperStaysUp) {
    auto anna = phone();
    const int pid = testing::pulseDaemonPID();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    // The requests wait until the HAL has noticed the loss, so they meet a closed connection and
    // not one about to close.
    ASSERT_TRUE(eventually([&] { return !hal->connected(); }));

    const auto started = std::chrono::steady_clock::now();
    const Message volume = anna->answer(msg::volumeSet{0.3f});
    ASSERT_TRUE(volume.get<msg::failure>()) << volume.name();
    // Just the beginning is compared, leaving the status and reason open.
    EXPECT_THAT(volume.get<msg::failure>()->value, HasSubstr("set volume failed: "));
    const Message mic = anna->answer(msg::micMuteSet{true});
    ASSERT_TRUE(mic.get<msg::failure>()) << mic.name();
    // Two failures share the two seconds, so neither may hang on a server that is gone.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    // The phone's connection outlives the server's: the helper still answers, and reports an empty
    // device list instead of an error.
    EXPECT_TRUE(anna->answer(msg::ping{}).get<msg::pong>());
    const Message state = anna->answer(msg::audioGet{});
    ASSERT_TRUE(state.get<msg::audio>());
    EXPECT_TRUE(state.get<msg::audio>()->value.outputs.empty());
}

// Run on its own: it ends the private server and starts it again.
TEST_F(PulseAudioPhoneTest, ServerBackAfterARestartIsReadAgainAndPushed) {
    auto anna = phone();
    ASSERT_TRUE(testing::restartPulseServer());
    // Taken once the restart has returned, so the bound measures how soon the helper reconnects.
    const auto back = std::chrono::steady_clock::now();

    // The phone hears the outage and then the devices again, without asking.
    const auto pushedBack = [&] {
        // The empty list has to come first, or devices pushed before the outage would count as the
        // return. Sizes 2, 0, 2 pass at the third push; 2, 2 do not.
        bool emptied = false;
        for (const auto& push : anna->pushesOf<msg::audio>()) {
            if (push.value.outputs.empty()) emptied = true;
            if (emptied && push.value.outputs.size() == 2) return true;
        }
        return false;
    };
    EXPECT_TRUE(changes->waitUntil(pushedBack, std::chrono::seconds(5))) << log->dump();
    EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(5));
    const Message state = anna->answer(msg::audioGet{});
    ASSERT_TRUE(state.get<msg::audio>());
    EXPECT_EQ(state.get<msg::audio>()->value.outputs.size(), 2u);
    // The id is looked up again because the new server hands out indexes of its own.
    EXPECT_EQ(state.get<msg::audio>()->value.defaultOutput, PulseAudioHal::sinkID(indexOf("sinks", "speakers")));

    // Writes reach the new server.
    EXPECT_TRUE(anna->answer(msg::volumeSet{0.3f}).get<msg::done>());
    EXPECT_THAT(pactl({"get-sink-volume", "speakers"}), HasSubstr("30%"));
    // One line for the loss and one for the return, however many attempts to connect lie between
    // them.
    EXPECT_EQ(log->countStarting("[audio] the sound server went away; connecting again once it is back"), 1u);
    EXPECT_EQ(log->countStarting("[audio] the sound server is back: "), 1u);
}

}  // namespace
}  // namespace brevanto::e2e
