// The BlueZ form against a stand-in bluetoothd on a private bus: the paired devices it lists,
// and how Device1.Connect's answers read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioControl.h"
#include "platform/linux/BluezBluetooth.h"

namespace brevanto {
namespace {

using ::testing::ElementsAre;

// Gives null when the variable is unset. Tests pass the result on unchecked because the fixture's
// SetUp skips them in that case.
const char* busAddress() { return std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

sd_bus* connectTo(const char* address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    // The address and the bus-client mark only take effect if set before sd_bus_start. The mark
    // makes sd-bus say Hello to the daemon and get a unique name, without which it could not
    // request org.bluez later.
    if (sd_bus_set_address(bus, address) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return bus;
}

// One device object of the stand-in.
struct StandInDevice {
    std::string path;
    std::string address;
    std::string name;  // empty: no Name property
    std::uint32_t classOfDevice = 0;
    // False selects the kNoClass table, so the property is absent from the bus whatever
    // classOfDevice holds.
    bool hasClass = true;
    std::string icon;
    bool paired = true;
    std::atomic<bool> connected = false;
    std::string connectError;  // empty: Connect succeeds
    // Counts refused calls too, so a test can tell a refusal that was asked for once from one that
    // was retried.
    std::atomic<int> connects = 0;
};

// Shared by several string properties and told apart by the property name sd-bus passes in. The
// tables give offset 0, so userdata is exactly the device pointer handed over at registration.
int getString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
              sd_bus_error*) {
    auto* device = static_cast<StandInDevice*>(userdata);
    const std::string p = property;
    const std::string& value = p == "Address" ? device->address : p == "Name" ? device->name : device->icon;
    return sd_bus_message_append(reply, "s", value.c_str());
}

// The "u" format takes a 32-bit unsigned from the variable arguments, which is the type of
// classOfDevice, so no cast is needed.
int getClass(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", static_cast<StandInDevice*>(userdata)->classOfDevice);
}

int getBool(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
            sd_bus_error*) {
    auto* device = static_cast<StandInDevice*>(userdata);
    // The "b" format reads an int from the variable arguments, not a bool, hence the int variable.
    // The atomic needs an explicit load so that both branches of the conditional are plain bools.
    const int value = std::string(property) == "Paired" ? device->paired : device->connected.load();
    return sd_bus_message_append(reply, "b", value);
}

int connectMethod(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    auto* device = static_cast<StandInDevice*>(userdata);
    // Raised before the refusal check, so a device whose connectError is set still shows 1 after
    // one call.
    device->connects += 1;
    if (!device->connectError.empty()) {
        // sd_bus_error_set returns a negative errno, and a handler that returns a negative value
        // with the error filled in makes sd-bus send that error name as the reply.
        return sd_bus_error_set(error, device->connectError.c_str(), "refused by the stand-in");
    }
    // Set before the reply goes out, so a caller that has its answer already finds the device
    // connected.
    device->connected = true;
    return sd_bus_reply_method_return(message, "");
}

// The entries common to the three device tables, without start and end markers so that each table
// can add its own. Connected is not marked constant because connectMethod changes it.
#define BASE_ENTRIES                                                                       \
    SD_BUS_PROPERTY("Address", "s", getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),           \
        SD_BUS_PROPERTY("Icon", "s", getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),          \
        SD_BUS_PROPERTY("Paired", "b", getBool, 0, 0), SD_BUS_PROPERTY("Connected", "b", getBool, 0, 0), \
        SD_BUS_PROPERTY("Alias", "s", getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),         \
        SD_BUS_METHOD("Connect", "", "", connectMethod, SD_BUS_VTABLE_UNPRIVILEGED)

const sd_bus_vtable kFull[] = {SD_BUS_VTABLE_START(0), BASE_ENTRIES,
                               SD_BUS_PROPERTY("Name", "s", getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
                               SD_BUS_PROPERTY("Class", "u", getClass, 0, SD_BUS_VTABLE_PROPERTY_CONST),
                               SD_BUS_VTABLE_END};
// D-Bus has no null value, so a missing property can only be shown by a table that does not
// declare it. That is why there is one table per combination instead of a getter that returns
// nothing.
const sd_bus_vtable kNoName[] = {SD_BUS_VTABLE_START(0), BASE_ENTRIES,
                                 SD_BUS_PROPERTY("Class", "u", getClass, 0, SD_BUS_VTABLE_PROPERTY_CONST),
                                 SD_BUS_VTABLE_END};
const sd_bus_vtable kNoClass[] = {SD_BUS_VTABLE_START(0), BASE_ENTRIES,
                                  SD_BUS_PROPERTY("Name", "s", getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
                                  SD_BUS_VTABLE_END};
// An interface without members is enough for the adapter to appear as an object beside the
// devices.
const sd_bus_vtable kAdapter[] = {SD_BUS_VTABLE_START(0), SD_BUS_VTABLE_END};

// A bluetoothd stand-in: owns org.bluez, serves an object manager at "/" with an adapter and the
// devices, and answers on its own thread.
class StandInBluez {
public:
    // All registration happens before the thread starts, because an sd_bus connection must not be
    // used by two threads at once. From then on only the thread touches bus_, until the destructor
    // has joined it. If the connection fails, no thread is started and ok() stays false.
    explicit StandInBluez(std::vector<std::shared_ptr<StandInDevice>> devices) : devices_(std::move(devices)) {
        bus_ = connectTo(busAddress());
        if (!bus_) return;
        // The object manager lets a client fetch the objects below "/" with their properties in a
        // single GetManagedObjects call.
        ok_ = sd_bus_add_object_manager(bus_, nullptr, "/") >= 0 &&
              sd_bus_add_object_vtable(bus_, nullptr, "/org/bluez/hci0", "org.bluez.Adapter1", kAdapter, nullptr) >= 0;
        for (auto& device : devices_) {
            // The class is checked first: with hasClass false a device gets kNoClass and keeps its
            // Name property, even an empty one. With a class and an empty name it gets kNoName.
            const sd_bus_vtable* table = !device->hasClass ? kNoClass : device->name.empty() ? kNoName : kFull;
            // The bus keeps the raw pointer as userdata, so the shared pointers in devices_ must
            // outlive the connection. The leading ok_ stops further registration after the first
            // failure.
            ok_ = ok_ && sd_bus_add_object_vtable(bus_, nullptr, device->path.c_str(), "org.bluez.Device1", table,
                                                  device.get()) >= 0;
        }
        ok_ = ok_ && sd_bus_request_name(bus_, "org.bluez", 0) >= 0;
        thread_ = std::thread([this] {
            while (!stop_) {
                // A positive result means a message was handled and more may be queued, so the
                // loop goes round at once. Zero means idle, and a negative value ends the thread.
                const int r = sd_bus_process(bus_, nullptr);
                if (r < 0) break;
                // The timeout is in microseconds: 50 ms, which is also about the longest an idle
                // thread takes to notice stop_.
                if (r == 0) sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~StandInBluez() {
        // The order matters: the flag ends the loop, the join waits for the last use of bus_, and
        // only then may the connection be closed. After a failed connection there is no thread,
        // hence the joinable check.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }

private:
    std::vector<std::shared_ptr<StandInDevice>> devices_;
    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

std::shared_ptr<StandInDevice> device(const std::string& id, const std::string& address, const std::string& name,
                                      std::uint32_t classOfDevice) {
    auto d = std::make_shared<StandInDevice>();
    d->path = "/org/bluez/hci0/dev_" + id;
    d->address = address;
    d->name = name;
    d->classOfDevice = classOfDevice;
    return d;
}

class BluezBluetoothTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so busAddress() is not null in any
        // test of this fixture.
        if (!busAddress()) GTEST_SKIP() << "no private bus";
    }
};

TEST_F(BluezBluetoothTest, WithoutBluezOnTheBusThereIsNoForm) {
    EXPECT_EQ(BluezBluetooth::connect(busAddress()), nullptr);
    // And a form made anyway fails rather than listing or connecting anything.
    BluezBluetooth lost(busAddress());
    // No value, as opposed to an empty list, keeps "could not ask" apart from "nothing is paired".
    EXPECT_EQ(lost.pairedDevices(), std::nullopt);
    // The same status that org.bluez.Error.NotReady maps to, so a missing daemon reads like an
    // adapter that is off.
    EXPECT_EQ(audio::AudioControl::connectHeadphones(lost, "A1:B2:C3:D4:E5:F6"), "openConnection 0xe00002d8");
}

TEST_F(BluezBluetoothTest, PairedDevicesCarryTheirMajorClassAddressNameAndConnection) {
    // The major class is bits 8 to 12 of the class value: 0x240404 shifted right by 8 is 0x2404,
    // and its low five bits are 4. For the keyboard, 0x002540 gives 0x25, whose low five bits are
    // 5.
    auto buds = device("A1_B2_C3_D4_E5_F6", "A1:B2:C3:D4:E5:F6", "Buds 10", 0x240404);
    auto keyboard = device("00_1F_20_AA_BB_CC", "00:1F:20:AA:BB:CC", "Keyboard", 0x002540);
    auto leBuds = device("58_D3_49_AB_CD_EF", "58:D3:49:AB:CD:EF", "buds 3", 0);
    // Without a Class property the icon has to decide, and "audio-headphones" still yields major
    // class 4 below.
    leBuds->hasClass = false;
    leBuds->icon = "audio-headphones";
    auto nameless = device("11_11_11_11_11_11", "11:11:11:11:11:11", "", 0x240418);
    auto connected = device("22_22_22_22_22_22", "22:22:22:22:22:22", "Buds 2", 0x240404);
    connected->connected = true;
    auto stranger = device("33_33_33_33_33_33", "33:33:33:33:33:33", "Buds 4", 0x240404);
    stranger->paired = false;
    auto other = device("44_44_44_44_44_44", "44:44:44:44:44:44", "Buds 2", 0x240404);
    StandInBluez bluez({buds, keyboard, leBuds, nameless, connected, stranger, other});
    ASSERT_TRUE(bluez.ok());

    auto form = BluezBluetooth::connect(busAddress());
    ASSERT_NE(form, nullptr);
    const auto devices = form->pairedDevices();
    ASSERT_TRUE(devices);
    // Compared without order, as the order of the objects in the reply carries no meaning. The
    // unpaired "Buds 4" must be missing, and the nameless device must have no name rather than an
    // empty one.
    EXPECT_THAT(*devices, ::testing::UnorderedElementsAre(
                              BluetoothDevice{4, false, "A1:B2:C3:D4:E5:F6", "Buds 10"},
                              BluetoothDevice{5, false, "00:1F:20:AA:BB:CC", "Keyboard"},
                              BluetoothDevice{4, false, "58:D3:49:AB:CD:EF", "buds 3"},
                              BluetoothDevice{4, false, "11:11:11:11:11:11", std::nullopt},
                              BluetoothDevice{4, true, "22:22:22:22:22:22", "Buds 2"},
                              BluetoothDevice{4, false, "44:44:44:44:44:44", "Buds 2"}));

    // The keyboard, the nameless device and the "Buds 2" already connected drop out. The rest are
    // sorted without regard to case and with digits read as numbers: 2, 3, 10. A plain byte
    // comparison would put "Buds 10" first and "buds 3" last.
    EXPECT_THAT(audio::AudioControl::pairedHeadphones(*form),
                ElementsAre(Headphones{"Buds 2", "44:44:44:44:44:44"}, Headphones{"buds 3", "58:D3:49:AB:CD:EF"},
                            Headphones{"Buds 10", "A1:B2:C3:D4:E5:F6"}));
}

TEST_F(BluezBluetoothTest, ConnectAnswersReadAsIOReturnStatuses) {
    auto buds = device("A1_B2_C3_D4_E5_F6", "A1:B2:C3:D4:E5:F6", "Buds", 0x240404);
    auto failing = device("A1_B2_C3_D4_E5_00", "A1:B2:C3:D4:E5:00", "Failing", 0x240404);
    failing->connectError = "org.bluez.Error.Failed";
    auto off = device("A1_B2_C3_D4_E5_01", "A1:B2:C3:D4:E5:01", "Adapter off", 0x240404);
    off->connectError = "org.bluez.Error.NotReady";
    StandInBluez bluez({buds, failing, off});
    ASSERT_TRUE(bluez.ok());
    auto form = BluezBluetooth::connect(busAddress());
    ASSERT_NE(form, nullptr);

    // The address as the phone got it, in any spelling.
    EXPECT_EQ(audio::AudioControl::connectHeadphones(*form, "a1-b2-c3-d4-e5-f6"), std::nullopt);
    // Exactly one call, so the lower-case address with dashes was matched to this device and
    // Connect was not repeated.
    EXPECT_EQ(buds->connects, 1);
    EXPECT_TRUE(buds->connected);
    EXPECT_EQ(audio::AudioControl::connectHeadphones(*form, "A1:B2:C3:D4:E5:00"), "openConnection 0xe00002bc");
    EXPECT_EQ(audio::AudioControl::connectHeadphones(*form, "A1:B2:C3:D4:E5:01"), "openConnection 0xe00002d8");
    // An address without a device object gets its own text instead of a status, as no connection
    // was attempted.
    EXPECT_EQ(audio::AudioControl::connectHeadphones(*form, "99:99:99:99:99:99"), "unknown device 99:99:99:99:99:99");
    // A refused connection is reported at once and not tried a second time.
    EXPECT_EQ(failing->connects, 1);
}

// AlreadyConnected maps to 0, which is success, because the wanted state is reached. The last row
// shows the fallback: an unknown name gets the same status as org.bluez.Error.Failed.
TEST(BluezBluetooth, ErrorNamesMapToTheNearestIOReturn) {
    const struct {
        const char* name;
        std::uint32_t status;
    } cases[] = {
        {"org.bluez.Error.AlreadyConnected", 0},
        {"org.bluez.Error.Failed", 0xe00002bc},
        {"org.bluez.Error.NotReady", 0xe00002d8},
        {"org.bluez.Error.InProgress", 0xe00002d5},
        {"org.bluez.Error.AuthenticationFailed", 0xe00002e2},
        {"org.freedesktop.DBus.Error.NoReply", 0xe00002d6},
        {"org.bluez.Error.NotSupported", 0xe00002c7},
        {"com.example.Whatever", 0xe00002bc},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::uint32_t>(BluezBluetooth::statusForError(c.name)), c.status) << c.name;
    }
    EXPECT_EQ(BluezBluetooth::majorClass(0x240404, ""), 4u);
    // A class that is present wins over the icon, so this stays 5 in spite of the headset icon.
    // The icon counts only when there is no class, and one that is not audio gives 0.
    EXPECT_EQ(BluezBluetooth::majorClass(0x002540, "audio-headset"), 5u);
    EXPECT_EQ(BluezBluetooth::majorClass(std::nullopt, "audio-headset"), 4u);
    EXPECT_EQ(BluezBluetooth::majorClass(std::nullopt, "input-keyboard"), 0u);
}

}  // namespace
}  // namespace brevanto
