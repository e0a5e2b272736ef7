// A phone's speaker and headphone requests through the model to the simulated desktop's Music,
// sound system and Bluetooth, on virtual time: Music moves, and the phone is told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "GoldenAirPlayScripts.h"
#include "ModelFakes.h"
#include "core/app/ControllerWiring.h"
#include "platform/sim/SimulatedAudio.h"
#include "platform/sim/SimulatedAutomation.h"
#include "platform/sim/SimulatedBluetooth.h"
#include "platform/sim/SimulatedMusicAirPlay.h"
#include "platform/sim/SimulatedPlayers.h"

namespace brevanto::testing {
namespace {

// Drives a full HelperModel, with controllers from wireControllers, against a simulated desktop on
// a clock that moves only when the loop is advanced. A test sends a phone request with send(),
// advances time so that the model's own readings run, then checks the simulated devices, the log
// and the last audio state pushed to the phone. The constructor prepares the devices, Music and
// its script answers before it starts the model, so the first readings already find them. The
// simulators are built on the same fakes.desktop, which ties them together.
class MusicAirPlayDesktopTest : public ::testing::Test {
protected:
    MusicAirPlayDesktopTest() {
        speakersID = hal->addDevice(SimulatedAudioDevice::output("Speakers", "speakers", fourCC("bltn"), 0.5f));
        hal->setDefaultOutput(speakersID);
        bluetooth->pair({4, false, "a1-b2-c3-d4-e5-f6", "Studio Buds"});

        SimulatedPlayers players(fakes.desktop);
        players.install(simplayers::music);
        players.teach(goldenMusicAndAirPlayScripts());
        SimulatedAutomation(fakes.desktop).setConsent(simplayers::music, AutomationPermission::allowed);
        players.launch(simplayers::music);
        players.change(simplayers::music, [](SimulatedPlayer& p) {
            p.queue = {SimulatedTrack{"Song", "Artist", "Album", 200, "00000000000000A1", std::nullopt, {}, {}}};
            p.current = 0;
            p.state = "playing";
            p.soundVolume = 45;
        });
        // Only the Mac itself starts selected, so the first readings find no speaker route and
        // pushedRoute() is empty.
        airplay.setDevices({
            {"MacBook Pro", "computer", true, 100},
            {"Kitchen", "HomePod", false, 45},
            {"Den", "AirPlay device", false, 30},
        });

        HelperEnvironment environment = fakes.environment();
        const ControllerFactory wired = wireControllers(environment.platform);
        // Four of the fakes' controllers are swapped for wired ones; the rest of the environment
        // stays as fakes.environment() made it.
        environment.controllers.audioControl = wired.audioControl;
        environment.controllers.audioWatcher = wired.audioWatcher;
        environment.controllers.playerScripts = wired.playerScripts;
        environment.controllers.nowPlayingEngine = wired.nowPlayingEngine;
        environment.backgroundPool = fakes.loop->makePool();
        model = std::make_shared<HelperModel>(environment);
        model->start();
        model->connected.mutate([](auto& phones) { phones[ClientID{1}] = "Phone"; });
        // Two timer readings: Music plays on the Mac alone.
        fakes.loop->advanceBy(seconds(4));
    }
    ~MusicAirPlayDesktopTest() override {
        // Dropping the model first lets work still queued on the loop run out while the fakes and
        // simulators it may use are alive.
        model.reset();
        fakes.loop->runUntilIdle();
    }

    Message send(const Message& request) {
        std::vector<Message> replies;
        model->handle(request, ClientID{1}, [&](Message reply) { replies.push_back(std::move(reply)); });
        // Waits at most 400 times 50 ms, or 20 s of virtual time, and stops at the first reply;
        // the count below then fails on none and on two arriving in the same step.
        for (int i = 0; i < 400 && replies.empty(); ++i) fakes.loop->advanceBy(milliseconds(50));
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Message(msg::failure{"no reply"}) : replies.front();
    }

    // The route in the last audio state pushed to the phone.
    std::optional<MusicAirPlay> pushedRoute() const {
        for (auto it = fakes.server->pushes.rbegin(); it != fakes.server->pushes.rend(); ++it) {
            // The newest audio push decides even when its route is empty, so an empty result means
            // either no audio push yet or Music on the Mac alone.
            if (auto audio = it->get<msg::audio>()) return audio->value.musicAirPlay;
        }
        return std::nullopt;
    }
    std::size_t logged(const std::string& line) const {
        const auto lines = logs.lines();
        return std::size_t(std::count(lines.begin(), lines.end(), line));
    }

    // Declared first because members below are built from it, and so destroyed last.
    Fakes fakes;
    LogCapture logs{fakes.recorder};
    std::shared_ptr<SimulatedAudio> hal = std::make_shared<SimulatedAudio>(fakes.desktop);
    std::shared_ptr<SimulatedBluetooth> bluetooth = std::make_shared<SimulatedBluetooth>(fakes.desktop);
    SimulatedMusicAirPlay airplay{fakes.desktop};
    AudioObjectID speakersID = 0;
    std::shared_ptr<HelperModel> model;
};

TEST_F(MusicAirPlayDesktopTest, ASpeakerSetMakesMusicPlayToKitchenAndThePhoneSeesIt) {
    ASSERT_TRUE(model->musicRouting().speakers()) << "no reading before the request";
    EXPECT_FALSE(pushedRoute());

    EXPECT_EQ(send(msg::musicSpeakerSet{"Kitchen", true}), Message(msg::done{0}));
    EXPECT_TRUE(airplay.device("Kitchen")->selected);
    fakes.loop->advanceBy(seconds(4));

    const auto route = pushedRoute();
    ASSERT_TRUE(route);
    EXPECT_EQ(route->speakers, std::vector<std::string>{"Kitchen"});
    EXPECT_EQ(logged("[airplay] music speakers set to Kitchen"), 1u);
    EXPECT_EQ(logged("[airplay] music to Kitchen at 45"), 1u);
    EXPECT_FALSE(model->musicRouting().wish());
}

TEST_F(MusicAirPlayDesktopTest, HeadphonesTakeTheOutputAndBringMusicBackToTheMac) {
    EXPECT_EQ(send(msg::musicSpeakerSet{"Kitchen", true}), Message(msg::done{0}));
    fakes.loop->advanceBy(seconds(4));
    ASSERT_TRUE(pushedRoute());

    EXPECT_EQ(send(msg::headphonesConnect{"a1-b2-c3-d4-e5-f6"}), Message(msg::done{0}));
    fakes.loop->advanceBy(seconds(3));

    const auto outputs = model->audio()->readState().outputs;
    const auto buds = std::find_if(outputs.begin(), outputs.end(), [](const AudioDevice& d) {
        // The request names the address in lower case, while the output's uid is in upper case
        // with :output added.
        return d.uid == "A1-B2-C3-D4-E5-F6:output";
    });
    ASSERT_NE(buds, outputs.end());
    EXPECT_EQ(hal->uint32Value(audiohal::systemObject, audiohal::address(audiohal::defaultOutput)), buds->id);
    EXPECT_EQ(logged("[bluetooth] Studio Buds is the output"), 1u);
    EXPECT_EQ(logged("[airplay] music back to the Mac"), 1u);
    EXPECT_FALSE(airplay.device("Kitchen")->selected);
    EXPECT_TRUE(airplay.device("MacBook Pro")->selected);
    EXPECT_FALSE(pushedRoute());
    // This line belongs to a reading that finds the route gone by itself; here the headphones path
    // had already cleared the stored route, so later readings see no change.
    EXPECT_EQ(logged("[airplay] music through the Mac"), 0u);
}

}  // namespace
}  // namespace brevanto::testing
