// The call monitor on a private PulseAudio server: a recorder on "mic" makes the microphone in
// use, with the recorder's binary among its users, and ending it ends the call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "PulseTestSupport.h"
#include "audio/CallMonitor.h"
#include "platform/linux/PulseAudioHal.h"
#include "platform/linux/PosixProcessLauncher.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {
namespace {

using ::testing::Contains;

TEST(CallPulseTest, ARecorderOnTheMicrophoneIsACallUntilItStops) {
    auto hal = PulseAudioHal::connect();
    ASSERT_TRUE(hal) << "no PulseAudio server";
    auto loop = ManualLoop::create();
    audio::CallMonitor::Services services;
    services.audio = hal;
    services.mainLoop = loop;
    services.callApps = std::make_shared<audio::CallApps>(nullptr, nullptr, nullptr, loop);
    services.ownPID = std::int32_t(::getpid());
    auto monitor = std::make_shared<audio::CallMonitor>(services);
    std::vector<CallState> changes;
    monitor->onChange = [&](const CallState& state) { changes.push_back(state); };

    monitor->poll();
    EXPECT_FALSE(monitor->current().micInUse);

    PosixProcessLauncher launcher;
    auto recorder = launcher.launch({"pacat", "--record", "-d", "mic"});
    ASSERT_TRUE(recorder.process) << recorder.error.value_or("?");
    // Each poll reads the server's picture as its events left it.
    EXPECT_TRUE(eventually([&] {
        monitor->poll();
        const CallState& now = monitor->current();
        return now.micInUse && std::find(now.micApps.begin(), now.micApps.end(), "pacat") != now.micApps.end();
    }));
    const CallState call = monitor->current();
    EXPECT_THAT(call.micApps, Contains("pacat"));
    EXPECT_TRUE(call.micSince);
    EXPECT_EQ(call.app, CallApp::other);
    EXPECT_EQ(call.actions, std::vector<CallAction>{CallAction::toggleMute});

    recorder.process->terminate();
    recorder.process->wait();
    EXPECT_TRUE(eventually([&] {
        monitor->poll();
        return !monitor->current().micInUse;
    }));
    EXPECT_TRUE(monitor->current().micApps.empty());
    EXPECT_FALSE(monitor->current().micSince);
}

}  // namespace
}  // namespace brevanto::testing
