// A paired phone changes this machine's sound: the whole helper over 127.0.0.1 with its audio
// controllers on a private PulseAudio server, checked with the server's own pactl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "HelperFixture.h"
#include "PulseTestSupport.h"
#include "core/app/ControllerWiring.h"
#include "platform/linux/PulseAudioHal.h"

namespace brevanto::e2e {
namespace {

using ::testing::HasSubstr;
using testing::eventually;
using testing::indexOf;
using testing::pactl;

class PulseAudioPhoneTest : public HelperFixture {
protected:
    void adjust(HelperEnvironment& environment) override {
        testing::resetPulseServer();
        auto platform = basicPlatform(Runtime::real(environment.mainLoop));
        hal = PulseAudioHal::connect();
        ASSERT_TRUE(hal) << "no PulseAudio server";
        platform->audio = hal;
        environment.platform = platform;
        const ControllerFactory wired = wireControllers(platform);
        environment.controllers.audioControl = wired.audioControl;
        environment.controllers.audioWatcher = wired.audioWatcher;
    }

    // A paired phone that has said hello.
    std::unique_ptr<ControlPhone> phone() {
        const PairingResult paired = pair("PHONE-A", "Anna");
        return helloPhone("PHONE-A", paired.key, "Anna");
    }

    // The audio pushes once the helper has answered a ping sent after the first of them.
    static std::vector<AudioState> settledAudioPushes(ControlPhone& phone, Changes& changes) {
        EXPECT_TRUE(changes.waitUntil([&] { return !phone.pushesOf<msg::audio>().empty(); }))
            << "no audio push";
        EXPECT_TRUE(phone.answer(msg::ping{}).get<msg::pong>());
        std::vector<AudioState> states;
        for (const auto& push : phone.pushesOf<msg::audio>()) states.push_back(push.value);
        return states;
    }

    std::shared_ptr<PulseAudioHal> hal;
};

TEST_F(PulseAudioPhoneTest, VolumeSetChangesTheSinkAndComesBackAsOnePush) {
    auto anna = phone();
    EXPECT_TRUE(anna->answer(msg::volumeSet{0.3f}).get<msg::done>());
    EXPECT_THAT(pactl({"get-sink-volume", "speakers"}), HasSubstr("30%"));
    const auto pushes = settledAudioPushes(*anna, *changes);
    ASSERT_EQ(pushes.size(), 1u);
    ASSERT_TRUE(pushes[0].volume);
    EXPECT_NEAR(*pushes[0].volume, 0.3f, 0.01f);
}

TEST_F(PulseAudioPhoneTest, OutputSetMakesTheHeadsetTheDefaultSink) {
    auto anna = phone();
    const AudioObjectID headset = PulseAudioHal::sinkID(indexOf("sinks", "headset"));
    EXPECT_TRUE(anna->answer(msg::outputSet{headset}).get<msg::done>());
    EXPECT_EQ(pactl({"get-default-sink"}), "headset");
    const auto pushes = settledAudioPushes(*anna, *changes);
    ASSERT_FALSE(pushes.empty());
    EXPECT_EQ(pushes.back().defaultOutput, headset);
}

TEST_F(PulseAudioPhoneTest, AMuteFromOutsideBringsExactlyOnePush) {
    auto anna = phone();
    pactl({"set-sink-mute", "speakers", "1"});
    const auto pushes = settledAudioPushes(*anna, *changes);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].outputMuted, true);
}

TEST_F(PulseAudioPhoneTest, MicMuteSetMutesTheSource) {
    auto anna = phone();
    EXPECT_TRUE(anna->answer(msg::micMuteSet{true}).get<msg::done>());
    EXPECT_THAT(pactl({"get-source-mute", "mic"}), HasSubstr("yes"));
}

// Run on its own: it ends the private server.
TEST_F(PulseAudioPhoneTest, ServerGoneRequestsFailInTimeAndTheHelperStaysUp) {
    auto anna = phone();
    const int pid = testing::pulseDaemonPID();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(eventually([&] { return !hal->connected(); }));

    const auto started = std::chrono::steady_clock::now();
    const Message volume = anna->answer(msg::volumeSet{0.3f});
    ASSERT_TRUE(volume.get<msg::failure>()) << volume.name();
    EXPECT_THAT(volume.get<msg::failure>()->value, HasSubstr("set volume failed: "));
    const Message mic = anna->answer(msg::micMuteSet{true});
    ASSERT_TRUE(mic.get<msg::failure>()) << mic.name();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    EXPECT_TRUE(anna->answer(msg::ping{}).get<msg::pong>());
    const Message state = anna->answer(msg::audioGet{});
    ASSERT_TRUE(state.get<msg::audio>());
    EXPECT_TRUE(state.get<msg::audio>()->value.outputs.empty());
}

}  // namespace
}  // namespace brevanto::e2e
