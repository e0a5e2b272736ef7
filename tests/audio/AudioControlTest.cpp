// Audio control over the simulated sound system: what readState reports, and what each
// setter writes, refuses and answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AudioTestSupport.h"
#include "audio/AudioControl.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;

// The base class is built before the members, so the simulated system exists when the control
// takes it. The control is new for each test, which matters because it remembers microphone
// volumes between calls.
class AudioControlTest : public ::testing::Test, protected AudioWorld {
protected:
    audio::AudioControl control{hal};

    // The writes the helper made, as "object selector value status".
    std::vector<std::pair<AudioObjectID, std::uint32_t>> writtenSelectors() const {
        // Only the object and the selector are kept, in the order of the writes; that is enough to
        // show which writes were made and which was left out.
        std::vector<std::pair<AudioObjectID, std::uint32_t>> list;
        for (const auto& write : hal->writes()) list.emplace_back(write.object, write.address.selector);
        return list;
    }
};

TEST_F(AudioControlTest, ReadStateListsDevicesByStreamsInTheSystemsOrderWithFallbacks) {
    SimulatedAudioDevice both;  // no name, uid or transport at all
    both.outputs = true;
    both.inputs = true;
    SimulatedAudioDevice mic = input("Mic", false, 0.5f);
    // A device is listed by its streams alone, so one without any is in neither list and one with
    // both kinds is in both.
    SimulatedAudioDevice silent;  // no streams: neither list
    silent.name = "Silent";

    const auto speakersID = hal->addDevice(output("Speakers"));
    const auto bothID = hal->addDevice(both);
    const auto micID = hal->addDevice(mic);
    hal->addDevice(silent);
    const auto unreadableID = hal->addDevice(output("Unreadable"));
    // A property that cannot be read must give the same fallbacks as one that is absent; the
    // device stays in the list.
    hal->failRead(unreadableID, audiohal::address(audiohal::name), audiohal::illegalOperation);
    hal->failRead(unreadableID, audiohal::address(audiohal::uid), audiohal::illegalOperation);
    hal->failRead(unreadableID, audiohal::address(audiohal::transport), audiohal::illegalOperation);
    hal->setDefaultOutput(speakersID);
    hal->setDefaultInput(micID);

    // A missing transport counts as code 0, whose text is four zero bytes. The length has to be
    // given, since a plain literal would end at the first zero.
    const std::string nuls(4, '\0');
    const AudioState state = control.readState();
    // The order is the one in which the devices were added, not by name or id.
    EXPECT_THAT(state.outputs, ElementsAre(AudioDevice{speakersID, "Speakers", "Speakers-uid", "bltn"},
                                           AudioDevice{bothID, "?", "", nuls},
                                           AudioDevice{unreadableID, "?", "", nuls}));
    EXPECT_THAT(state.inputs, ElementsAre(AudioDevice{bothID, "?", "", nuls}, AudioDevice{micID, "Mic", "Mic-uid", "usb"}));
    EXPECT_EQ(state.defaultOutput, speakersID);
    EXPECT_EQ(state.defaultInput, micID);
    // These fields are not filled from the devices, so they stay unset even with inputs and
    // outputs present.
    EXPECT_FALSE(state.musicAirPlay);
    EXPECT_FALSE(state.levelMeter);
    EXPECT_FALSE(state.musicSpeakers);
    EXPECT_FALSE(state.headphones);
}

TEST_F(AudioControlTest, FourCCTextKeepsTheBytesAndTrimsOnlyBlanksAndTabs) {
    // Blanks and tabs go at both ends, but the one inside "a b " stays, and so do zero bytes and
    // capitals. In 0x41FF4243 the byte FF is not valid UTF-8 and becomes the three-byte
    // replacement character. Its literal is split because "BC" would otherwise be read as more
    // digits of the hex escape before it.
    const struct {
        std::uint32_t code;
        std::string text;
    } cases[] = {
        {fourCC("usb "), "usb"},
        {fourCC("bltn"), "bltn"},
        {fourCC(" \tab"), "ab"},
        {fourCC("a b "), "a b"},
        {0, std::string(4, '\0')},
        {0x41FF4243, "A\xEF\xBF\xBD" "BC"},
        {fourCC("USB "), "USB"},
    };
    for (const auto& c : cases) EXPECT_EQ(audio::AudioControl::fourCCText(c.code), c.text) << std::hex << c.code;
}

TEST_F(AudioControlTest, OutputVolumeAndMuteAreReadFromTheDefaultOutput) {
    struct Case {
        const char* what;
        // Runs after the device has been added and made the default, so a case can take away what
        // the setup gave, even the default itself.
        std::function<void(SimulatedAudio&, AudioObjectID)> arrange;
        std::optional<float> volume;
        bool volumeSettable;
        std::optional<bool> muted;
        bool muteSettable;
    };
    // Value and settability are read separately. An unreadable volume therefore has no value but
    // is still settable, while a read-only one keeps its 0.25. A mute value of 7 counts as muted:
    // anything but zero does not have to be exactly 1.
    const Case cases[] = {
        {"settable", [](SimulatedAudio&, AudioObjectID) {}, 0.25f, true, false, true},
        {"read-only",
         [](SimulatedAudio& h, AudioObjectID id) {
             h.setSettable(id, kOutputVolume, false);
             h.setSettable(id, kOutputMute, false);
         },
         0.25f, false, false, false},
        {"muted", [](SimulatedAudio& h, AudioObjectID id) { h.setUInt32(id, kOutputMute, 7); }, 0.25f, true, true, true},
        {"without volume and mute",
         [](SimulatedAudio& h, AudioObjectID id) {
             h.removeProperty(id, kOutputVolume);
             h.removeProperty(id, kOutputMute);
         },
         std::nullopt, false, std::nullopt, false},
        {"unreadable",
         [](SimulatedAudio& h, AudioObjectID id) {
             h.failRead(id, kOutputVolume, audiohal::illegalOperation);
             h.failRead(id, kOutputMute, audiohal::illegalOperation);
         },
         std::nullopt, true, std::nullopt, true},
        {"no default output", [](SimulatedAudio& h, AudioObjectID) { h.setDefaultOutput(0); }, std::nullopt, false,
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own simulated system, so removed properties and failing reads do not
        // carry over to the next.
        AudioWorld fresh;
        const auto id = fresh.hal->addDevice(output("Speakers", 0.25f));
        fresh.hal->setDefaultOutput(id);
        c.arrange(*fresh.hal, id);
        const AudioState state = audio::AudioControl(fresh.hal).readState();
        EXPECT_EQ(state.volume, c.volume) << c.what;
        EXPECT_EQ(state.volumeSettable, c.volumeSettable) << c.what;
        EXPECT_EQ(state.outputMuted, c.muted) << c.what;
        EXPECT_EQ(state.outputMuteSettable, c.muteSettable) << c.what;
    }
}

TEST_F(AudioControlTest, TheMicrophoneMuteMethodFollowsWhatTheDefaultInputCanSet) {
    struct Case {
        const char* what;
        std::optional<bool> mute;
        std::optional<float> volume;
        std::function<void(SimulatedAudio&, AudioObjectID)> arrange;
        std::string method;
        std::optional<bool> muted;
    };
    const auto nothing = [](SimulatedAudio&, AudioObjectID) {};
    // The method is chosen by what can be set: the hardware mute first, then the volume, else
    // none. The muted state is then read by that method alone. With the mute true but not settable
    // and the volume at 0.5, the answer is volume and not muted. With nothing settable it is
    // unknown, although the mute itself could be read.
    const Case cases[] = {
        {"hardware mute", true, 0.5f, nothing, "mute", true},
        {"hardware mute off", false, 0.0f, nothing, "mute", false},
        {"mute not settable", true, 0.5f,
         [](SimulatedAudio& h, AudioObjectID id) { h.setSettable(id, kInputMute, false); }, "volume", false},
        {"volume only at zero", std::nullopt, 0.0f, nothing, "volume", true},
        {"volume only at minus zero", std::nullopt, -0.0f, nothing, "volume", true},
        {"volume only", std::nullopt, 0.3f, nothing, "volume", false},
        {"unreadable volume", std::nullopt, 0.3f,
         [](SimulatedAudio& h, AudioObjectID id) { h.failRead(id, kInputVolume, audiohal::illegalOperation); },
         "volume", std::nullopt},
        {"unreadable mute", true, 0.3f,
         [](SimulatedAudio& h, AudioObjectID id) { h.failRead(id, kInputMute, audiohal::illegalOperation); }, "mute",
         std::nullopt},
        {"neither", std::nullopt, std::nullopt, nothing, "none", std::nullopt},
        {"nothing settable", true, 0.3f,
         [](SimulatedAudio& h, AudioObjectID id) {
             h.setSettable(id, kInputMute, false);
             h.setSettable(id, kInputVolume, false);
         },
         "none", std::nullopt},
        {"no default input", true, 0.3f, [](SimulatedAudio& h, AudioObjectID) { h.setDefaultInput(0); }, "none",
         std::nullopt},
    };
    for (const auto& c : cases) {
        AudioWorld fresh;
        const auto id = fresh.hal->addDevice(input("Mic", c.mute, c.volume));
        fresh.hal->setDefaultInput(id);
        c.arrange(*fresh.hal, id);
        const AudioState state = audio::AudioControl(fresh.hal).readState();
        // A failed read leaves the method as it was and makes only the muted state unknown, so the
        // microphone can still be offered for muting.
        EXPECT_EQ(state.micMuteMethod, c.method) << c.what;
        EXPECT_EQ(state.micMuted, c.muted) << c.what;
    }
}

TEST_F(AudioControlTest, MutingWithAHardwareMuteWritesItAndReportsAFailedWrite) {
    const auto mic = hal->addDevice(input("Mic", false, 0.6f));
    hal->setDefaultInput(mic);

    // An empty optional means success; otherwise the setter returns the text of the error.
    EXPECT_EQ(control.setInputMuted(true), std::nullopt);
    EXPECT_EQ(hal->uint32Value(mic, kInputMute), 1u);
    EXPECT_EQ(hal->floatValue(mic, kInputVolume), 0.6f) << "the volume stays";
    EXPECT_EQ(control.setInputMuted(false), std::nullopt);
    EXPECT_EQ(hal->uint32Value(mic, kInputMute), 0u);

    hal->failWrite(mic, kInputMute, audiohal::illegalOperation);
    // The status is printed as a plain decimal number, here the value of illegalOperation.
    EXPECT_EQ(control.setInputMuted(true), "mic mute failed: 1852797029");
}

TEST_F(AudioControlTest, AnInputThatCannotBeMutedIsLeftAlone) {
    // Having no default input and having an input with neither control give the same answer.
    EXPECT_EQ(control.setInputMuted(true), "this input device cannot be muted") << "no default input";
    const auto mic = hal->addDevice(input("Mic", std::nullopt, std::nullopt));
    hal->setDefaultInput(mic);
    // Clearing first makes the check below cover the refused call only: it must not have written
    // anything.
    hal->clearWrites();
    EXPECT_EQ(control.setInputMuted(true), "this input device cannot be muted");
    EXPECT_TRUE(hal->writes().empty());
}

TEST_F(AudioControlTest, MutingByVolumeRemembersTheVolumePerDevice) {
    const auto first = hal->addDevice(input("First", std::nullopt, 0.6f));
    const auto second = hal->addDevice(input("Second", std::nullopt, 0.4f));
    hal->setDefaultInput(first);

    // The 0.6 is saved under the first device before its volume goes to zero.
    EXPECT_EQ(control.setInputMuted(true), std::nullopt);
    EXPECT_EQ(hal->floatValue(first, kInputVolume), 0.0f);
    EXPECT_EQ(control.readState().micMuted, true);

    // Unmuting acts on the input that is the default now; the first keeps its saved volume.
    hal->setDefaultInput(second);
    // The second device has no saved volume, so it gets 0.75 in place of its own 0.4. Taking the
    // 0.6 saved for the first device would carry one microphone's level over to another.
    EXPECT_EQ(control.setInputMuted(false), std::nullopt);
    EXPECT_EQ(hal->floatValue(second, kInputVolume), 0.75f) << "never muted here: the fallback";
    EXPECT_EQ(hal->floatValue(first, kInputVolume), 0.0f);

    hal->setDefaultInput(first);
    // The default is the first device again and its entry is still there, because unmuting the
    // second did not use it up.
    EXPECT_EQ(control.setInputMuted(false), std::nullopt);
    EXPECT_EQ(hal->floatValue(first, kInputVolume), 0.6f);
    // The entry is gone once used.
    hal->setFloat(first, kInputVolume, 0.0f);
    // Zero is set from outside here, not by a mute, so nothing was saved and the fallback applies.
    EXPECT_EQ(control.setInputMuted(false), std::nullopt);
    EXPECT_EQ(hal->floatValue(first, kInputVolume), 0.75f);
}

TEST_F(AudioControlTest, MutingByVolumeWithAnUnreadableVolumeRestoresTheFallback) {
    const auto mic = hal->addDevice(input("Mic", std::nullopt, 0.6f));
    hal->setDefaultInput(mic);
    // A first mute saves 0.6; a second one whose read fails must drop that entry.
    EXPECT_EQ(control.setInputMuted(true), std::nullopt);
    // The volume is zero by now. The second mute cannot learn what it is replacing, yet it still
    // mutes and reports success.
    hal->failRead(mic, kInputVolume, audiohal::illegalOperation);
    EXPECT_EQ(control.setInputMuted(true), std::nullopt);
    // Setting the read status to noErr ends the failure.
    hal->failRead(mic, kInputVolume, audiohal::noErr);
    EXPECT_EQ(control.setInputMuted(false), std::nullopt);
    // A result of 0.6 here would mean that the entry from the first mute had outlived the second.
    EXPECT_EQ(hal->floatValue(mic, kInputVolume), 0.75f);
}

TEST_F(AudioControlTest, FailedVolumeWritesOfTheMicrophoneHaveTheirOwnTexts) {
    const auto mic = hal->addDevice(input("Mic", std::nullopt, 0.6f));
    hal->setDefaultInput(mic);
    hal->failWrite(mic, kInputVolume, audiohal::illegalOperation);
    // Unlike the hardware mute, these texts carry no status number; they tell only whether muting
    // or restoring failed.
    EXPECT_EQ(control.setInputMuted(true), "mic volume 0 failed");
    EXPECT_EQ(control.setInputMuted(false), "mic volume restore failed");
}

TEST_F(AudioControlTest, SetVolumeClampsToTheRangeBeforeWriting) {
    const auto speakers = hal->addDevice(output("Speakers"));
    hal->setDefaultOutput(speakers);
    // NaN compares false with both limits, so a clamp made of plain comparisons could let it
    // through; it has to end up as 0. The infinities go to the nearer limit.
    const struct {
        float asked;
        float written;
    } cases[] = {
        {0.3f, 0.3f}, {1.7f, 1.0f}, {-0.2f, 0.0f}, {0.0f, 0.0f}, {1.0f, 1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f}, {std::numeric_limits<float>::infinity(), 1.0f},
        {-std::numeric_limits<float>::infinity(), 0.0f},
    };
    for (const auto& c : cases) {
        // No case expects 0.5, so a setter that wrote nothing would be noticed, as would a value
        // left over from the case before.
        hal->setFloat(speakers, kOutputVolume, 0.5f);
        EXPECT_EQ(control.setVolume(c.asked), std::nullopt) << c.asked;
        EXPECT_EQ(hal->floatValue(speakers, kOutputVolume), c.written) << c.asked;
    }
}

TEST_F(AudioControlTest, SettersWithoutAnOutputReportDeviceZerosStatus) {
    // Without a default output the device id is 0, and the error is the sound system's own
    // refusal. Muting an input differs: there the control answers with its own text.
    EXPECT_EQ(control.setVolume(0.5f), "set volume failed: 560947818");
    EXPECT_EQ(control.setOutputMuted(true), "set output mute failed: 560947818");
    // The writes were still made, against device 0.
    EXPECT_THAT(writtenSelectors(), ElementsAre(std::pair{0u, audiohal::volume}, std::pair{0u, audiohal::mute}));
}

TEST_F(AudioControlTest, SetOutputMutedWritesTheDefaultOutputsMute) {
    const auto speakers = hal->addDevice(output("Speakers"));
    hal->setDefaultOutput(speakers);
    EXPECT_EQ(control.setOutputMuted(true), std::nullopt);
    EXPECT_EQ(hal->uint32Value(speakers, kOutputMute), 1u);
    EXPECT_EQ(control.setOutputMuted(false), std::nullopt);
    EXPECT_EQ(hal->uint32Value(speakers, kOutputMute), 0u);
    hal->setSettable(speakers, kOutputMute, false);
    // A mute that cannot be set is refused with the same number as illegalOperation gives
    // elsewhere.
    EXPECT_EQ(control.setOutputMuted(true), "set output mute failed: 1852797029");
}

TEST_F(AudioControlTest, SetDefaultOutputMovesTheSystemOutputOnlyAfterTheOutput) {
    const auto speakers = hal->addDevice(output("Speakers"));
    const auto headset = hal->addDevice(output("Headset"));
    hal->setDefaultOutput(speakers);
    // The system output starts on the old device, so the checks below can tell whether the second
    // write was made.
    hal->setUInt32(audiohal::systemObject, kSystemOutput, speakers);

    EXPECT_EQ(control.setDefaultOutput(headset), std::nullopt);
    EXPECT_EQ(hal->uint32Value(audiohal::systemObject, kDefaultOutput), headset);
    EXPECT_EQ(hal->uint32Value(audiohal::systemObject, kSystemOutput), headset);

    // A refused output leaves the system output where it was and names the first write's status.
    hal->clearWrites();
    hal->failWrite(audiohal::systemObject, kDefaultOutput, audiohal::illegalOperation);
    EXPECT_EQ(control.setDefaultOutput(speakers), "set output failed: 1852797029");
    EXPECT_EQ(hal->uint32Value(audiohal::systemObject, kSystemOutput), headset);
    // One write only: after the refused output the system output was not even tried, so the two do
    // not drift apart.
    EXPECT_THAT(writtenSelectors(), ElementsAre(std::pair{audiohal::systemObject, audiohal::defaultOutput}));

    // A refused system output names its own status; the output has moved already.
    hal->failWrite(audiohal::systemObject, kDefaultOutput, audiohal::noErr);
    // The output is accepted again and only the second write fails, so the number in the text
    // shows which of the two it came from.
    hal->failWrite(audiohal::systemObject, kSystemOutput, audiohal::unspecified);
    EXPECT_EQ(control.setDefaultOutput(speakers), "set output failed: 2003329396");
    // The first write is not undone. An error from this setter therefore does not mean that
    // nothing changed.
    EXPECT_EQ(hal->uint32Value(audiohal::systemObject, kDefaultOutput), speakers);

    // An id that belongs to no device is not checked beforehand; the status in the text is the one
    // for an unknown device.
    EXPECT_EQ(control.setDefaultOutput(4242), "set output failed: 560227702") << "no such device";
}

}  // namespace
}  // namespace brevanto::testing
