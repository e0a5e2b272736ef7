// A phone's audio requests through the model with the helper's own audio controllers, on the
// simulated desktop and virtual time: the request changes the simulated device, and the watcher
// brings one push with the new state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ModelFakes.h"
#include "core/app/ControllerWiring.h"
#include "link/InProcessRegistry.h"
#include "platform/sim/SimulatedAudio.h"
#include "platform/sim/SimulatedBlockingCalls.h"
#include "platform/sim/SimulatedNetwork.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// These addresses pick a property by selector and scope, and the device id is given with each read
// or write.
constexpr AudioPropertyAddress kOutputVolume = audiohal::address(audiohal::volume, audiohal::scopeOutput);
constexpr AudioPropertyAddress kOutputMute = audiohal::address(audiohal::mute, audiohal::scopeOutput);
// Mute exists once for each scope: the same selector is the speakers' mute under the output scope
// and the microphone's under the input scope.
constexpr AudioPropertyAddress kInputMute = audiohal::address(audiohal::mute, audiohal::scopeInput);

// Runs the model on fakes, with its audio controllers wired to the same simulated desktop that hal
// changes and reads. A test sends a request, checks the device through hal, then moves virtual
// time on and counts the audio pushes the fake server recorded.
class AudioModelTest : public ::testing::Test {
protected:
    AudioModelTest() {
        // Both outputs start at 0.5, a volume that no request in these tests sends, so reading 0.5
        // means that nothing has been written.
        const auto speakers = SimulatedAudioDevice::output("Speakers", "speakers", fourCC("bltn"), 0.5f);
        const auto headset = SimulatedAudioDevice::output("Headset", "headset", fourCC("usb "), 0.5f);
        const auto mic = SimulatedAudioDevice::input("Mic", "mic", fourCC("bltn"), false, 0.6f);
        speakersID = hal->addDevice(speakers);
        headsetID = hal->addDevice(headset);
        micID = hal->addDevice(mic);
        // The defaults are set before the model starts, so they belong to its starting state and
        // need no push of their own.
        hal->setDefaultOutput(speakersID);
        hal->setDefaultInput(micID);

        // Only the audio and AirPlay entries are replaced with wired ones; every other controller
        // stays as the fakes supply it. This must be done before the model is built from the
        // environment.
        HelperEnvironment environment = fakes.environment();
        const ControllerFactory wired = wireControllers(environment.platform);
        environment.controllers.audioControl = wired.audioControl;
        environment.controllers.audioWatcher = wired.audioWatcher;
        environment.controllers.airPlayBrowser = wired.airPlayBrowser;
        model = std::make_shared<HelperModel>(environment);
        model->start();
        // Lets the work of starting up finish, so that a push seen later comes from the test's own
        // change.
        fakes.loop->advanceBy(seconds(1));
    }
    // The model goes first, and the loop then runs what is still queued while hal and the fakes
    // are alive, since members are destroyed only after this body.
    ~AudioModelTest() override {
        model.reset();
        fakes.loop->runUntilIdle();
    }

    Message send(const Message& request) { return replyTo(*model, *fakes.loop, request); }

    // Picks the audio states out of all recorded pushes, in the order they were sent. Other kinds
    // of push are skipped and so cannot upset a count, and the states are copies that outlive a
    // clearing of the server's list.
    std::vector<AudioState> audioPushes() const {
        std::vector<AudioState> states;
        for (const auto& message : fakes.server->pushes) {
            if (const auto* audio = message.get<msg::audio>()) states.push_back(audio->value);
        }
        return states;
    }

    // Has to stay ahead of logs and hal, whose initialisers read it; it is therefore also
    // destroyed after them.
    Fakes fakes;
    LogCapture logs{fakes.recorder};
    std::shared_ptr<SimulatedAudio> hal = std::make_shared<SimulatedAudio>(fakes.desktop);
    AudioObjectID speakersID = 0;
    AudioObjectID headsetID = 0;
    AudioObjectID micID = 0;
    std::shared_ptr<HelperModel> model;
};

TEST_F(AudioModelTest, VolumeSetChangesTheDeviceAndBringsOnePush) {
    ASSERT_TRUE(fakes.server);
    EXPECT_TRUE(audioPushes().empty()) << "the state at start is taken as pushed";

    EXPECT_TRUE(send(msg::volumeSet{0.3f}).get<msg::done>());
    // An exact float comparison: the value has to reach the device without rounding or scaling.
    EXPECT_EQ(hal->floatValue(speakersID, kOutputVolume), 0.3f);
    // One millisecond less than the watcher's quiet time of 80 ms, so a push here would have come
    // too early.
    fakes.loop->advanceBy(milliseconds(79));
    EXPECT_TRUE(audioPushes().empty()) << "the watcher waits for a quiet time";
    // Far longer than the quiet time, so a second push for the same change would be counted too.
    fakes.loop->advanceBy(seconds(1));
    const auto pushes = audioPushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].volume, 0.3f);
    EXPECT_EQ(pushes[0].defaultOutput, speakersID);
}

TEST_F(AudioModelTest, EachAudioRequestActsOnTheSimulatedDesktop) {
    // applied reads the device right after the reply, while pushed looks at the state a phone
    // receives once the quiet time is over.
    struct Case {
        const char* what;
        Message request;
        std::function<bool()> applied;
        std::function<bool(const AudioState&)> pushed;
    };
    // The cases run in turn on one desktop with nothing reset between them, so their order
    // matters. The output case makes the headset the default; a volume case after it would no
    // longer act on speakersID, which its check reads.
    const Case cases[] = {
        {"volume", msg::volumeSet{0.25f}, [&] { return hal->floatValue(speakersID, kOutputVolume) == 0.25f; },
         [](const AudioState& s) { return s.volume == 0.25f; }},
        {"output mute", msg::outputMuteSet{true}, [&] { return hal->uint32Value(speakersID, kOutputMute) == 1u; },
         [](const AudioState& s) { return s.outputMuted == true; }},
        {"output", msg::outputSet{headsetID},
         [&] { return hal->uint32Value(audiohal::systemObject, audiohal::address(audiohal::defaultOutput)) == headsetID; },
         [&](const AudioState& s) { return s.defaultOutput == headsetID; }},
        {"microphone mute", msg::micMuteSet{true}, [&] { return hal->uint32Value(micID, kInputMute) == 1u; },
         [](const AudioState& s) { return s.micMuted == true; }},
    };
    // Records the blocking calls made on this desktop, with the place each was made from.
    SimulatedBlockingCalls calls(fakes.desktop);
    calls.record(true);
    for (const auto& c : cases) {
        // Both records are emptied for each case, so the counts below belong to this request
        // alone.
        fakes.server->pushes.clear();
        calls.clear();
        EXPECT_TRUE(send(c.request).get<msg::done>()) << c.what;
        EXPECT_TRUE(c.applied()) << c.what;
        // The sound server answers writes only after a round trip: never on the main loop.
        EXPECT_FALSE(calls.calls().empty()) << c.what;
        EXPECT_THAT(calls.calls(), ::testing::Each(Field(&BlockingCall::where, std::string("brevanto.audio")))) << c.what;
        fakes.loop->advanceBy(seconds(1));
        const auto pushes = audioPushes();
        // Stops the test when the count is wrong, because the next line reads the first element.
        ASSERT_EQ(pushes.size(), 1u) << c.what;
        EXPECT_TRUE(c.pushed(pushes[0])) << c.what;
    }
}

TEST_F(AudioModelTest, ChangesWaitInTheirOwnQueueWhileOtherRequestsAreAnswered) {
    std::vector<std::string> replies;
    // Makes a reply callback that adds its label and the reply's name to one shared list, such as
    // "0.3 done", so the list shows the order of answers across both clients. The label is copied
    // because the callback outlives this call.
    const auto record = [&](const char* what) {
        return [&replies, what](Message reply) { replies.push_back(std::string(what) + " " + std::string(reply.name())); };
    };
    // The requests go straight to handle without running the loop, so all of them are pending
    // together.
    model->handle(msg::volumeSet{0.3f}, ClientID{1}, record("0.3"));
    model->handle(msg::volumeSet{0.7f}, ClientID{1}, record("0.7"));
    model->handle(msg::micMuteSet{true}, ClientID{1}, record("mic"));
    model->handle(msg::ping{}, ClientID{2}, record("ping"));
    // The ping came last but is answered inside handle, before the loop has run at all.
    EXPECT_THAT(replies, ElementsAre("ping pong")) << "the other phone is answered while the changes wait";
    EXPECT_EQ(hal->floatValue(speakersID, kOutputVolume), 0.5f) << "nothing written from the handler";

    fakes.loop->runUntilIdle();
    // Both volume requests get their own answer, though the second overrides the first.
    EXPECT_THAT(replies, ElementsAre("ping pong", "0.3 done", "0.7 done", "mic done"));
    EXPECT_EQ(hal->floatValue(speakersID, kOutputVolume), 0.7f) << "the later change lands last";
    EXPECT_EQ(hal->uint32Value(micID, kInputMute), 1u);

    // The call's mute button goes the same way.
    std::optional<ErrorText> answer;
    model->changeSystemMicMute(false, [&](ErrorText error) { answer = std::move(error); });
    EXPECT_FALSE(answer) << "answered before the write";
    fakes.loop->runUntilIdle();
    // The outer optional tells whether the callback ran, and the ErrorText inside it is empty when
    // the write succeeded.
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_EQ(hal->uint32Value(micID, kInputMute), 0u);
}

TEST_F(AudioModelTest, AFailedRequestAnswersWithTheSystemsStatus) {
    // Makes writes of this one property fail with the given status, so the volume request reaches
    // the device and is refused there.
    hal->failWrite(speakersID, kOutputVolume, audiohal::illegalOperation);
    const Message reply = send(msg::volumeSet{0.3f});
    ASSERT_TRUE(reply.get<msg::failure>());
    // The text names the step that failed and gives the status as a decimal number.
    EXPECT_EQ(reply.get<msg::failure>()->value, "set volume failed: 1852797029");
    // This failure is not arranged beforehand: it comes from the device id in the request.
    EXPECT_EQ(send(msg::outputSet{999}).get<msg::failure>()->value, "set output failed: 560227702");
}

TEST_F(AudioModelTest, TheMetersOwnDeviceNeverReachesPhones) {
    AudioObjectID aggregate = 0;
    ASSERT_EQ(hal->createAggregateDevice({"Brevanto level", "level-uid", true}, aggregate), audiohal::noErr);
    const Message reply = send(msg::audioGet{});
    ASSERT_TRUE(reply.get<msg::audio>());
    for (const auto& device : reply.get<msg::audio>()->value.inputs) EXPECT_NE(device.id, aggregate);
    // Only the microphone is left. This also keeps the loop above from passing on an empty list.
    EXPECT_EQ(reply.get<msg::audio>()->value.inputs.size(), 1u);
    // Longer than the watcher's quiet time, so a push caused by the new device would have arrived
    // by now.
    fakes.loop->advanceBy(seconds(1));
    EXPECT_TRUE(audioPushes().empty()) << "nothing a phone sees has changed";
}

TEST_F(AudioModelTest, TheModelSeesTheAirPlaySpeakersOfTheSimulatedNetwork) {
    ServiceRegistration registration;
    registration.name = "Kitchen";
    registration.type = "_airplay._tcp";
    registration.port = 7000;
    auto ad = simulatedNetwork(fakes.desktop)->advertise(registration, fakes.loop, [](const AdvertiseEvent&) {});
    // Runs the queued work that carries the advertisement from the network to the model.
    fakes.loop->runUntilIdle();
    EXPECT_EQ(model->musicRouting().network().seen(), std::set<std::string>{"Kitchen"});
    EXPECT_TRUE(fakes.recorder->has("log: [airplay] network sees Kitchen"));
}

}  // namespace
}  // namespace brevanto::testing
