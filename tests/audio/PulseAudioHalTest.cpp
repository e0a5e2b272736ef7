// The PulseAudio form of the sound system against a private server (with-pulseaudio.sh: null
// sinks "speakers" and "headset", null source "mic"): what audio control reads and writes there,
// checked with the server's own pactl, and how change events reach listeners.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pulse/def.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "PulseTestSupport.h"
#include "audio/AudioControl.h"
#include "audio/AudioProperties.h"
#include "platform/linux/PulseAudioHal.h"
#include "runtime/SerialQueue.h"

namespace brevanto::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Drives PulseAudioHal against a live server, directly and through AudioControl, and compares the
// results with what pactl reports. SetUp resets the server before it connects, then looks the
// devices up by name, because the tests address them by the ids derived from the server's indexes.
// Changes go in through the HAL or from outside through pactl, and come back as state readings,
// listener calls or captured sound. Since those arrive asynchronously, the tests poll or wait with
// a bound instead of expecting them at once.
class PulseAudioHalTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetPulseServer();
        hal = PulseAudioHal::connect();
        ASSERT_TRUE(hal) << "no PulseAudio server at " << (std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "?");
        control = std::make_unique<audio::AudioControl>(hal);
        speakers = PulseAudioHal::sinkID(indexOf("sinks", "speakers"));
        headset = PulseAudioHal::sinkID(indexOf("sinks", "headset"));
        mic = PulseAudioHal::sourceID(indexOf("sources", "mic"));
    }

    std::shared_ptr<PulseAudioHal> hal;
    std::unique_ptr<audio::AudioControl> control;
    AudioObjectID speakers = 0;
    AudioObjectID headset = 0;
    AudioObjectID mic = 0;
};

TEST_F(PulseAudioHalTest, SinksAndSourcesShareOneIdSpaceWithoutMonitors) {
    const AudioState state = control->readState();
    ASSERT_EQ(state.outputs.size(), 2u);
    EXPECT_EQ(state.outputs[0], (AudioDevice{speakers, "Speakers", "speakers", "virt"}));
    EXPECT_EQ(state.outputs[1], (AudioDevice{headset, "Headset", "headset", "virt"}));
    ASSERT_EQ(state.inputs.size(), 1u) << "the sinks' monitors are no inputs";
    EXPECT_EQ(state.inputs[0].id, mic);
    EXPECT_EQ(state.inputs[0].uid, "mic");
    // The server numbers sinks and sources separately, so a sink and a source can have the same
    // index; their ids must differ all the same.
    EXPECT_NE(mic, speakers);
    EXPECT_NE(mic, headset);
    // An id equal to systemObject would turn a question about a device into one about the whole
    // sound system.
    EXPECT_GT(std::min({speakers, headset, mic}), audiohal::systemObject);
    EXPECT_EQ(state.defaultOutput, speakers);
    EXPECT_EQ(state.defaultInput, mic);
    EXPECT_TRUE(state.volumeSettable);
    EXPECT_TRUE(state.outputMuteSettable);
    EXPECT_EQ(state.micMuteMethod, "mute");
    EXPECT_EQ(state.micMuted, false);
}

TEST_F(PulseAudioHalTest, EachSetterChangesTheServer) {
    // One row per setter: `set` writes through AudioControl, `query` and `expected` check the
    // server with pactl, and `readBack` checks the state the HAL reports afterwards.
    struct Case {
        const char* what;
        std::function<ErrorText()> set;
        std::vector<std::string> query;
        std::string expected;
        std::function<bool(const AudioState&)> readBack;
    };
    // The rows depend on their order: the fourth makes the headset the default, so the volume in
    // the fifth lands there and not on the speakers. That row also shows the upper limit, as 1.7
    // is stored as 100% and read back as 1.0.
    const Case cases[] = {
        {"volume", [&] { return control->setVolume(0.3f); }, {"get-sink-volume", "speakers"}, "30%",
         [](const AudioState& s) { return s.volume && std::abs(*s.volume - 0.3f) < 0.01f; }},
        {"output mute", [&] { return control->setOutputMuted(true); }, {"get-sink-mute", "speakers"}, "Mute: yes",
         [](const AudioState& s) { return s.outputMuted == true; }},
        {"microphone mute", [&] { return control->setInputMuted(true); }, {"get-source-mute", "mic"}, "Mute: yes",
         [](const AudioState& s) { return s.micMuted == true; }},
        {"default output", [&] { return control->setDefaultOutput(headset); }, {"get-default-sink"}, "headset",
         [&](const AudioState& s) { return s.defaultOutput == headset; }},
        {"volume of the new output", [&] { return control->setVolume(1.7f); }, {"get-sink-volume", "headset"},
         "100%", [](const AudioState& s) { return s.volume == 1.0f; }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.set(), std::nullopt) << c.what;
        EXPECT_THAT(pactl(c.query), HasSubstr(c.expected)) << c.what;
        // pactl asks the server itself, while the HAL's own view may follow a little later, hence
        // the polling.
        EXPECT_TRUE(eventually([&] { return c.readBack(control->readState()); })) << c.what << " not read back";
    }
}

TEST_F(PulseAudioHalTest, RefusedWritesNameTheirStatus) {
    // The number, and beside it the sound server's own reason.
    EXPECT_EQ(control->setDefaultOutput(mic), "set output failed: 560227702 (No such entity)") << "a source is no output";
    EXPECT_EQ(control->setDefaultOutput(9999), "set output failed: 560227702 (No such entity)");
    const float volume = 0.5f;
    // Goes past AudioControl to show the plain status: an unknown id is a bad object here, before
    // the property matters.
    EXPECT_EQ(hal->setPropertyData(9998, audiohal::address(audiohal::volume, audiohal::scopeOutput), 4, &volume),
              audiohal::badObject);
}

TEST_F(PulseAudioHalTest, AChangeFromOutsideRunsTheListenersOfThatDevice) {
    auto queue = SerialQueue::create("pulse listeners");
    // Shared with the listeners: one may still run on the queue after this body returns.
    struct Runs {
        std::mutex mutex;
        std::condition_variable ran;
        int speakers = 0;
        int headset = 0;
        int defaultOutput = 0;
    };
    const auto runs = std::make_shared<Runs>();
    // Makes a listener that raises the count picked by the member pointer. The inner lambda copies
    // the shared pointer, so the counts live as long as the listener does; the mutex guards them
    // because listeners run on the queue's thread.
    const auto counter = [&runs](int Runs::*count) {
        return std::make_shared<const std::function<void()>>([runs, count] {
            std::lock_guard<std::mutex> held(runs->mutex);
            ++(*runs.*count);
            runs->ran.notify_all();
        });
    };
    const auto mute = audiohal::address(audiohal::mute, audiohal::scopeOutput);
    ASSERT_EQ(hal->addPropertyListenerBlock(speakers, mute, queue, counter(&Runs::speakers)), audiohal::noErr);
    // The headset's listener is the counter-check: it watches the same property on a device that
    // nobody mutes.
    ASSERT_EQ(hal->addPropertyListenerBlock(headset, mute, queue, counter(&Runs::headset)), audiohal::noErr);
    ASSERT_EQ(hal->addPropertyListenerBlock(audiohal::systemObject, audiohal::address(audiohal::defaultOutput), queue,
                                            counter(&Runs::defaultOutput)),
              audiohal::noErr);

    pactl({"set-sink-mute", "speakers", "1"});
    {
        std::unique_lock<std::mutex> held(runs->mutex);
        // The predicate form also works when the listener ran before the wait began, and it
        // releases the mutex while waiting so the listener can count. Above zero is enough, since
        // one change may be announced more than once.
        EXPECT_TRUE(runs->ran.wait_for(held, 5s, [&] { return runs->speakers > 0; }));
    }
    EXPECT_TRUE(eventually([&] { return control->readState().outputMuted == true; }));
    pactl({"set-default-sink", "headset"});
    {
        std::unique_lock<std::mutex> held(runs->mutex);
        EXPECT_TRUE(runs->ran.wait_for(held, 5s, [&] { return runs->defaultOutput > 0; }));
        // Checked after the second change has come through, which gives a stray run caused by the
        // earlier mute time to show up.
        EXPECT_EQ(runs->headset, 0);
    }
    EXPECT_EQ(control->readState().defaultOutput, headset);
}

// The process objects listed now.
std::vector<AudioObjectID> processObjects(AudioHal& hal) {
    std::uint32_t size = 0;
    // A failed call and an empty list both give an empty vector, so callers cannot tell them
    // apart.
    if (hal.getPropertyDataSize(audiohal::systemObject, audiohal::address(audiohal::processes), size) != 0) return {};
    std::vector<AudioObjectID> ids(size / 4);
    // With no ids there is no buffer to fill, and the second call is skipped.
    if (ids.empty() || hal.getPropertyData(audiohal::systemObject, audiohal::address(audiohal::processes), size,
                                           ids.data()) != 0) {
        return {};
    }
    return ids;
}

TEST_F(PulseAudioHalTest, ProcessesRecordingFromAMicrophoneAreItsUsers) {
    // The property at this address reads 1 while somebody records from the microphone and 0
    // otherwise.
    const auto gone = audiohal::address(audiohal::runningSomewhere);
    EXPECT_TRUE(processObjects(*hal).empty());
    EXPECT_EQ(audio::readUInt32Property(*hal, mic, gone), 0u);

    PosixProcessLauncher launcher;
    auto recorder = launcher.launch({"parec", "-d", "mic"});
    // Records what the speakers play. It runs beside the real recorder to show that listening to a
    // sink's monitor does not count as using a microphone: two recorders, one process object.
    auto meter = launcher.launch({"parec", "-d", "speakers.monitor"});
    ASSERT_TRUE(recorder.process && meter.process);
    const auto pid = std::uint32_t(recorder.process->pid());

    EXPECT_TRUE(eventually([&] { return processObjects(*hal).size() == 1; })) << "only the microphone's recorder";
    const auto users = processObjects(*hal);
    // The expectation above does not end the test, so the size is checked again before users[0] is
    // touched.
    if (users.size() == 1) {
        EXPECT_EQ(audio::readUInt32Property(*hal, users[0], audiohal::address(audiohal::processPID)), pid);
        EXPECT_EQ(audio::readUInt32Property(*hal, users[0], audiohal::address(audiohal::processRunningInput)), 1u);
        std::optional<std::string> binary;
        EXPECT_EQ(hal->getStringProperty(users[0], audiohal::address(audiohal::processBundleID), binary), 0);
        // parec is commonly a link to pacat, so either name may be reported.
        EXPECT_THAT(binary.value_or(""), ::testing::AnyOf("pacat", "parec"));
    }
    EXPECT_TRUE(eventually([&] { return audio::readUInt32Property(*hal, mic, gone) == 1u; }));

    recorder.process->terminate();
    meter.process->terminate();
    recorder.process->wait();
    meter.process->wait();
    EXPECT_TRUE(eventually([&] { return processObjects(*hal).empty(); }));
    EXPECT_TRUE(eventually([&] { return audio::readUInt32Property(*hal, mic, gone) == 0u; }));
}

// The meter's capture: each fragment reaches the IO block on the capture's own thread, one call
// at a time and never on the queue given (no hand-off per fragment), a reading's worth at a
// time rather than the server's smallest; after stopDevice the block is not called again.
TEST_F(PulseAudioHalTest, ACaptureCallsItsBlockOnItsOwnThreadAReadingAtATime) {
    // The capture is built in a fixed order: the tap, an aggregate device that refers to the tap
    // by its uuid, an IO proc on that device, then the start. The end of the test takes them down
    // in reverse.
    TapDescription tap;
    tap.exclusive = true;
    tap.uuid = "CAPTURE-TEST-TAP";
    tap.isPrivate = true;
    tap.name = "Brevanto level";
    AudioObjectID tapID = 0;
    ASSERT_EQ(hal->createProcessTap(tap, tapID), audiohal::noErr);
    AggregateDeviceDescription aggregate("Brevanto level", "CAPTURE-TEST-AGGREGATE", true);
    aggregate.taps = {{true, tap.uuid}};
    AudioObjectID device = 0;
    ASSERT_EQ(hal->createAggregateDevice(aggregate, device), audiohal::noErr);

    // What the block saw, guarded by `lock` because the capture's thread writes it while the test
    // reads. The block shares ownership, so a late call still finds it alive.
    struct Seen {
        std::mutex lock;
        std::set<std::thread::id> threads;
        std::vector<std::size_t> frames;
        int onQueue = 0;
        int overlapping = 0;
        int afterStop = 0;
        bool stopped = false;
    };
    auto seen = std::make_shared<Seen>();
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto queue = SerialQueue::create("capture test");
    AudioIOProcID proc = 0;
    ASSERT_EQ(hal->createIOProcID(device, queue, [seen, inside, queue](const AudioBufferList& input) {
        // fetch_add returns the count before the call: 0 when the block is entered alone, 1 when
        // another call is still inside. The count goes down again at the very end of the block, so
        // the whole body is covered.
        if (inside->fetch_add(1) != 0) {
            std::lock_guard<std::mutex> held(seen->lock);
            ++seen->overlapping;
        }
        {
            std::lock_guard<std::mutex> held(seen->lock);
            seen->threads.insert(std::this_thread::get_id());
            if (queue->isCurrent()) ++seen->onQueue;
            if (seen->stopped) ++seen->afterStop;
            // Eight bytes make a frame, so 7680 bytes are 960 frames. A list with any other number
            // of buffers is noted as 0 and would pull the median below its bound.
            seen->frames.push_back(input.numberBuffers == 1 ? input.buffers[0].dataByteSize / 8 : 0);
        }
        inside->fetch_sub(1);
    }, proc), audiohal::noErr);
    ASSERT_EQ(hal->startDevice(device, proc), audiohal::noErr);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> held(seen->lock);
        return seen->frames.size() >= 30;
    })) << "the capture delivers nothing";
    ASSERT_EQ(hal->stopDevice(device, proc), audiohal::noErr);
    std::vector<std::size_t> frames;
    {
        std::lock_guard<std::mutex> held(seen->lock);
        // Set after stopDevice has returned, so calls made while it was still stopping are not
        // held against it.
        seen->stopped = true;
        frames = seen->frames;
    }
    // Leaves time for several more fragments, which would be counted in afterStop if the capture
    // were still running.
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> held(seen->lock);
    EXPECT_EQ(seen->afterStop, 0);
    EXPECT_EQ(seen->onQueue, 0);
    EXPECT_EQ(seen->overlapping, 0);
    EXPECT_EQ(seen->threads.size(), 1u);
    EXPECT_EQ(seen->threads.count(std::this_thread::get_id()), 0u);
    // The server may cut a fragment short now and then; most carry a whole reading (960 frames).
    std::sort(frames.begin(), frames.end());
    std::string sizes;
    for (std::size_t f : frames) sizes += std::to_string(f) + " ";
    // The middle of the sorted sizes is the median. With 30 fragments that is index 15, so up to
    // 15 short ones are tolerated.
    EXPECT_GE(frames[frames.size() / 2], 960u) << sizes;
    EXPECT_EQ(hal->destroyIOProcID(device, proc), audiohal::noErr);
    EXPECT_EQ(hal->destroyAggregateDevice(device), audiohal::noErr);
    EXPECT_EQ(hal->destroyProcessTap(tapID), audiohal::noErr);
}

TEST(PulseAudioUid, BluetoothAddressesGetDashes) {
    // Underscores turn into dashes just inside a Bluetooth address of six pairs, in either letter
    // case. The one before "sink" or "output" stays, and so do those in the ALSA name, which holds
    // no such address.
    const struct {
        const char* name;
        const char* uid;
    } cases[] = {
        {"bluez_sink.A1_B2_C3_D4_E5_F6.a2dp_sink", "bluez_sink.A1-B2-C3-D4-E5-F6.a2dp_sink"},
        {"bluez_output.a1_b2_c3_d4_e5_f6.1", "bluez_output.a1-b2-c3-d4-e5-f6.1"},
        {"alsa_output.pci-0000_00_1f.3.analog-stereo", "alsa_output.pci-0000_00_1f.3.analog-stereo"},
        {"speakers", "speakers"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PulseAudioHal::uidOf(c.name), c.uid) << c.name;
}

// Run on its own: it stops and then ends the private server.
TEST_F(PulseAudioHalTest, ServerGoneAStuckOrMissingServerFailsWithinTheBound) {
    const int pid = pulseDaemonPID();
    // kill with 0 or -1 reaches whole groups of processes, this test among them, so the test must
    // end here without a real PID.
    ASSERT_GT(pid, 0) << "BREVANTO_PULSE_PID is not set";

    ::kill(pid, SIGSTOP);
    auto started = std::chrono::steady_clock::now();
    // A stopped process keeps its connection open but never replies, so the write can end by its
    // time limit alone.
    const ErrorText stuck = control->setVolume(0.2f);
    const auto waited = std::chrono::steady_clock::now() - started;
    ::kill(pid, SIGCONT);
    // The server is running again before anything is checked, so a failed check cannot leave it
    // frozen.
    EXPECT_EQ(stuck, "set volume failed: " + std::to_string(PA_ERR_TIMEOUT) + " (Timeout)");
    EXPECT_LT(waited, 3s);
    EXPECT_EQ(control->readState().outputs.size(), 2u) << "reads answer from what was last known";

    ::kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !hal->connected(); }));
    started = std::chrono::steady_clock::now();
    // Once the connection is lost the devices are gone too. The write fails for want of an output
    // instead of waiting for a reply, which the one-second bound below confirms.
    EXPECT_EQ(control->setVolume(0.2f), "set volume failed: 560947818 (No such entity)") << "no output any more";
    // The id from SetUp was valid until now; as a new default output it is refused as a bad
    // device.
    EXPECT_EQ(hal->setPropertyData(audiohal::systemObject, audiohal::address(audiohal::defaultOutput), 4, &speakers),
              audiohal::badDevice);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    const AudioState state = control->readState();
    EXPECT_TRUE(state.outputs.empty());
    EXPECT_TRUE(state.inputs.empty());
    // Zero stands for no device, as device ids lie above systemObject.
    EXPECT_EQ(state.defaultOutput, 0u);
}

}  // namespace
}  // namespace brevanto::testing
