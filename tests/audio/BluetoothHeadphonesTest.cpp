// Paired Bluetooth headphones: which are offered and in what order, how a connection's failure
// reads, and how a connection brings its sound output on the simulated desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <algorithm>

#include "AudioTestSupport.h"
#include "audio/AudioControl.h"
#include "platform/sim/SimulatedBluetooth.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Joins the Bluetooth and the sound system of one simulated desktop under a single AudioControl,
// so that a connection made through it can be seen as an output it reads back.
class BluetoothHeadphonesTest : public ::testing::Test, protected AudioWorld {
protected:
    std::shared_ptr<SimulatedBluetooth> bluetooth = std::make_shared<SimulatedBluetooth>(world);
    // Takes hal from the base class and bluetooth from the member above, so it must come after
    // both.
    audio::AudioControl control{hal, bluetooth};

    // Keeps the order pairedHeadphones gives, which the sorting test relies on.
    std::vector<std::string> names() {
        std::vector<std::string> list;
        for (const auto& h : control.pairedHeadphones()) list.push_back(h.name);
        return list;
    }

    // Reads the state afresh at every call, so a test can ask again after time has passed. The uid
    // must match exactly, letter case included.
    std::optional<AudioDevice> outputWithUid(const std::string& uid) {
        for (const auto& device : control.readState().outputs) {
            if (device.uid == uid) return device;
        }
        return std::nullopt;
    }
};

// Sets ICU's default locale for one test and puts the old one back.
class DefaultLocale {
public:
    // The old locale is saved in the initialiser, before the body replaces it. ICU's default holds
    // for the whole process, so leaving it changed would affect later tests.
    explicit DefaultLocale(const char* name) : saved_(icu::Locale::getDefault()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
    }
    ~DefaultLocale() {
        // ICU calls do nothing when the status passed in is already an error, so it has to start
        // as U_ZERO_ERROR.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved_, status);
    }

private:
    icu::Locale saved_;
};

TEST_F(BluetoothHeadphonesTest, OnlyAudioDevicesThatAreNotConnectedAndHaveAnAddressAndANameAreListed) {
    // Each unlisted row breaks just one condition of the first row, so a failure points to the
    // rule that no longer holds. A missing address drops a device, but an empty one does not.
    const struct {
        BluetoothDevice device;
        bool listed;
    } cases[] = {
        {{4, false, "aa-00-00-00-00-01", "Headphones"}, true},
        {{5, false, "aa-00-00-00-00-02", "Keyboard"}, false},
        {{5, false, "aa-00-00-00-00-03", "Mouse"}, false},
        {{0, false, "aa-00-00-00-00-04", "Unclassified"}, false},
        {{4, true, "aa-00-00-00-00-05", "Connected"}, false},
        {{4, false, std::nullopt, "No address"}, false},
        {{4, false, "aa-00-00-00-00-07", ""}, false},
        {{4, false, "aa-00-00-00-00-08", std::nullopt}, false},
        {{4, false, "", "Empty address"}, true},  // an address text, even an empty one
    };
    for (const auto& c : cases) bluetooth->pair(c.device);

    std::vector<Headphones> expected;
    for (const auto& c : cases) {
        // Only listed rows are read here, and each of them has a name and an address; a row
        // without one must not reach this line.
        if (c.listed) expected.push_back({*c.device.name, *c.device.addressString});
    }
    // Order is left open here, because the next test covers it.
    EXPECT_THAT(control.pairedHeadphones(), ::testing::UnorderedElementsAreArray(expected));
}

TEST_F(BluetoothHeadphonesTest, NamesSortWithNumbersByValueAndCaseIgnored) {
    for (const char* name : {"Buds 10", "buds 3", "Buds 2", "Ärger", "AirPods", "zeta", "Buds 2"}) {
        bluetooth->pair({4, false, std::string("11-22-33-44-55-") + name, name});
    }
    // Plain text order would put "Buds 10" ahead of "Buds 2", as '1' comes before '2'; by value 2,
    // 3 and 10 follow each other. Ä sorts with A, so "Ärger" stands after "AirPods", where i comes
    // before r.
    const std::vector<std::string> expected{"AirPods", "Ärger", "Buds 2", "Buds 2", "buds 3", "Buds 10", "zeta"};

    // No locale set at all: ICU's POSIX default would put every capital first.
    for (const char* locale : {"en_US_POSIX", "en_US", "de_DE", ""}) {
        // Lives for one round of the loop, so the old locale is back before the next one is set.
        DefaultLocale scoped(locale);
        EXPECT_EQ(names(), expected) << "locale '" << locale << "'";
    }

    // Equal names keep the system's order.
    const auto list = control.pairedHeadphones();
    const auto first = std::find_if(list.begin(), list.end(), [](const auto& h) { return h.name == "Buds 2"; });
    ASSERT_NE(first, list.end());
    EXPECT_EQ(first->address, "11-22-33-44-55-Buds 2");
}

TEST_F(BluetoothHeadphonesTest, NoAnswerFromTheSystemListsNothing) {
    bluetooth->pair({4, false, "aa-00-00-00-00-01", "Headphones"});
    // A device is paired, but the system gives no answer: the result is an empty list, not an
    // error.
    bluetooth->setAnswers(false);
    EXPECT_THAT(control.pairedHeadphones(), IsEmpty());
}

// The signed status is printed as its 32 bits in eight hex digits. So -536870212 plus 4294967296
// is 3758097084, or 0xe00002bc, and 1 is padded to 0x00000001. Status 0 is success and gives no
// text.
TEST_F(BluetoothHeadphonesTest, ConnectFailuresReadAsUnknownDeviceOrTheStatusInHex) {
    const struct {
        std::int32_t status;
        ErrorText text;
    } cases[] = {
        {0, std::nullopt},
        {-536870212, "openConnection 0xe00002bc"},
        {-536870186, "openConnection 0xe00002d6"},
        {1, "openConnection 0x00000001"},
        {0x7fffffff, "openConnection 0x7fffffff"},
        {-1, "openConnection 0xffffffff"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives each case its own address, so its status cannot mix with that of
        // another.
        const std::string address = "bb-00-00-00-00-0" + std::to_string(n++);
        bluetooth->pair({4, false, address, "Headphones"}, c.status);
        EXPECT_EQ(control.connectHeadphones(address), c.text) << c.status;
    }
    // This address was never paired, so there is no status to show, and the text repeats the
    // address as it was given.
    EXPECT_EQ(control.connectHeadphones("cc:00:00:00:00:00"), "unknown device cc:00:00:00:00:00");
}

TEST_F(BluetoothHeadphonesTest, WithoutBluetoothNothingIsListedAndConnectingIsNotAvailable) {
    // Built with the sound system alone. Listing then gives nothing, while connecting has to say
    // why it cannot work.
    audio::AudioControl none{hal};
    EXPECT_THAT(none.pairedHeadphones(), IsEmpty());
    EXPECT_EQ(none.connectHeadphones("aa:bb:cc:dd:ee:ff"), "bluetooth: not available");
}

TEST_F(BluetoothHeadphonesTest, AConnectionAddsItsOutputAfterTheDelayWithTheAddressInItsUid) {
    // The checks below stand on both sides of this delay: no output at 699 ms, and one at 700.
    bluetooth->setOutputDelay(milliseconds(700));
    bluetooth->pair({4, false, "a1-b2-c3-d4-e5-f6", "Studio Buds"});
    bluetooth->pair({4, false, "a1-b2-c3-d4-e5-00", "Other Buds"});

    // The phone sends the address back as it got it; any spelling names the device.
    EXPECT_EQ(control.connectHeadphones("a1:b2:c3:d4:e5:f6"), std::nullopt);
    // The connected device leaves the list at once, before its output exists.
    EXPECT_THAT(names(), ElementsAre("Other Buds"));

    loop->advanceBy(milliseconds(699));
    EXPECT_FALSE(outputWithUid("A1-B2-C3-D4-E5-F6:output"));
    loop->advanceBy(milliseconds(1));
    // The uid holds the address in capitals with dashes, though it was paired in small letters and
    // connected with colons.
    const auto output = outputWithUid("A1-B2-C3-D4-E5-F6:output");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->name, "Studio Buds");
    EXPECT_EQ(output->transport, "blue");

    // The wait's matching rule: the key, upper-cased and dashed, inside the upper-cased uid.
    std::string key = "a1:b2:c3:d4:e5:f6";
    std::replace(key.begin(), key.end(), ':', '-');
    // The character is taken as unsigned because toupper is undefined for negative values.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_NE(output->uid.find(key), std::string::npos);

    // A second connect of an open connection adds nothing; a disconnect takes it away.
    EXPECT_EQ(control.connectHeadphones("a1-b2-c3-d4-e5-f6"), std::nullopt);
    // Longer than the 700 ms delay, so an output added by the second connect would be there to
    // count.
    loop->advanceBy(seconds(1));
    const auto outputs = control.readState().outputs;
    EXPECT_EQ(std::count_if(outputs.begin(), outputs.end(), [](const auto& d) { return d.name == "Studio Buds"; }), 1);
    bluetooth->disconnect("A1:B2:C3:D4:E5:F6");
    // The output is gone without the loop having run since the disconnect.
    EXPECT_FALSE(outputWithUid("A1-B2-C3-D4-E5-F6:output"));
    // The device can be offered again, in its sorted place.
    EXPECT_THAT(names(), ElementsAre("Other Buds", "Studio Buds"));
}

TEST_F(BluetoothHeadphonesTest, ARefusedConnectionBringsNoOutput) {
    // The second argument is the status that opening the connection will return.
    bluetooth->pair({4, false, "a1-b2-c3-d4-e5-f6", "Studio Buds"}, Bluetooth::generalError);
    EXPECT_EQ(control.connectHeadphones("a1-b2-c3-d4-e5-f6"), "openConnection 0xe00002bc");
    // Time has to pass, because a successful connection also brings its output only after a delay.
    loop->advanceBy(seconds(5));
    EXPECT_FALSE(outputWithUid("A1-B2-C3-D4-E5-F6:output"));
    // A failed attempt leaves the device unconnected, so it is still offered.
    EXPECT_THAT(names(), ElementsAre("Studio Buds"));
}

}  // namespace
}  // namespace brevanto::testing
