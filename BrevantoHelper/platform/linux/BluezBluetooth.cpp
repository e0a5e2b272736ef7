/*
 * Lists the paired Bluetooth devices and connects one of them through the BlueZ service on D-Bus.
 * `connect` first checks that the service is running or can be started, and gives out an object
 * only then. No connection is kept afterwards: each operation opens its own from the stored
 * address and closes it on return. Both `pairedDevices` and `openConnection` build on `paired`,
 * which walks the service's object tree, and failures to connect come out as IOReturn numbers.
 */
#include "platform/linux/BluezBluetooth.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/SdBusPoll.h"

namespace brevanto {

namespace {

constexpr const char* kService = "org.bluez";
constexpr const char* kDevice = "org.bluez.Device1";
// A connection may take a while: pairing keys, profiles, a device that wakes slowly.
constexpr std::uint64_t kConnectTimeoutUsec = 30ull * 1000 * 1000;

// IOReturn codes (IOKit's sys_iokit | sub_iokit_common | code).
constexpr std::int32_t kIOReturnError = std::int32_t(0xe00002bc);
constexpr std::int32_t kIOReturnNotPermitted = std::int32_t(0xe00002e2);
constexpr std::int32_t kIOReturnBusy = std::int32_t(0xe00002d5);
constexpr std::int32_t kIOReturnTimeout = std::int32_t(0xe00002d6);
constexpr std::int32_t kIOReturnNotReady = std::int32_t(0xe00002d8);
constexpr std::int32_t kIOReturnUnsupported = std::int32_t(0xe00002c7);

using Bus = SdBusConnection;
using Message = SdBusMessage;

// Frees the strings that sd-bus may allocate for an error. Copying is ruled out because two copies
// would free the same strings.
class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    sd_bus_error* get() { return &error_; }
    // Empty when no error was recorded; `openConnection` then falls back on the errno.
    std::string name() const { return error_.name ? error_.name : ""; }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

Bus openBus(const std::string& address) { return Bus(sdBusOpen(address, DefaultBus::system)); }

// "a1-b2-c3-d4-e5-f6" and "A1:B2:C3:D4:E5:F6" name the same device.
std::string normalAddress(std::string address) {
    // The cast is needed because toupper is undefined for negative `char` values.
    for (char& c : address) c = c == '-' ? ':' : char(std::toupper(static_cast<unsigned char>(c)));
    return address;
}

// What one device entry said. A field that is missing, or comes with another type, keeps its
// default.
struct Properties {
    std::optional<std::string> address;
    std::optional<std::string> name;
    std::optional<std::uint32_t> classOfDevice;
    std::string icon;
    bool paired = false;
    bool connected = false;
};

// Reads one a{sv} of Device1; false when the message does not have that shape.
bool readProperties(sd_bus_message* m, Properties& out) {
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
    int r = 0;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return false;
        char type = 0;
        const char* contents = nullptr;
        // Peeking shows the type inside the variant before anything is read, so a known key with
        // an unexpected type is skipped below and does not spoil the whole message.
        if (sd_bus_message_peek_type(m, &type, &contents) < 0 || type != 'v' || !contents) return false;
        const std::string k = key;
        const std::string c = contents;
        if ((k == "Address" || k == "Name" || k == "Icon") && c == "s") {
            const char* text = nullptr;
            if (sd_bus_message_read(m, "v", "s", &text) < 0) return false;
            if (k == "Address") out.address = text;
            if (k == "Name") out.name = text;
            if (k == "Icon") out.icon = text;
        } else if (k == "Class" && c == "u") {
            std::uint32_t value = 0;
            if (sd_bus_message_read(m, "v", "u", &value) < 0) return false;
            out.classOfDevice = value;
        } else if ((k == "Paired" || k == "Connected") && c == "b") {
            // sd-bus writes a D-Bus boolean as an int; a `bool` here would be overrun.
            int value = 0;
            if (sd_bus_message_read(m, "v", "b", &value) < 0) return false;
            (k == "Paired" ? out.paired : out.connected) = value != 0;
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return false;
        }
        // An entry can be left only when it is fully read, and must be left before the next is
        // entered. That is why each branch above consumes the value, even an unwanted one.
        if (sd_bus_message_exit_container(m) < 0) return false;
    }
    return r >= 0 && sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

std::shared_ptr<BluezBluetooth> BluezBluetooth::connect(std::string busAddress) {
    Bus bus = openBus(busAddress);
    if (!bus) return nullptr;
    // Running now, or started by the bus on the first call.
    BusError error;
    sd_bus_message* reply = nullptr;
    // A failure of this question is not final: like a service that is not running, it leads on to
    // the list of names the bus can start.
    if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", error.get(), &reply, "s", kService) >= 0) {
        Message owned(reply);
        int hasOwner = 0;
        if (sd_bus_message_read(reply, "b", &hasOwner) >= 0 && hasOwner) {
            return std::make_shared<BluezBluetooth>(std::move(busAddress));
        }
    }
    char** names = nullptr;
    // The null argument leaves out the names in use; only the startable ones are asked for.
    if (sd_bus_list_names(bus.get(), nullptr, &names) < 0 || !names) return nullptr;
    bool activatable = false;
    // Runs to the end even after a match, since each string, and then the array, is the caller's
    // to free.
    for (char** name = names; *name; ++name) {
        if (std::strcmp(*name, kService) == 0) activatable = true;
        std::free(*name);
    }
    std::free(names);
    if (!activatable) return nullptr;
    return std::make_shared<BluezBluetooth>(std::move(busAddress));
}

std::uint32_t BluezBluetooth::majorClass(std::optional<std::uint32_t> classOfDevice, const std::string& icon) {
    // Takes bits 8 to 12: 0x240404 shifted by 8 is 0x2404, and the mask leaves 4. A class that is
    // present wins over the icon, even when the result is 0.
    if (classOfDevice) return (*classOfDevice >> 8) & 0x1f;
    return icon.starts_with("audio-") ? 4 : 0;
}

// An existing connection counts as success because the wanted state is already there. Names not
// handled here end as the general error.
std::int32_t BluezBluetooth::statusForError(const std::string& name) {
    if (name == "org.bluez.Error.AlreadyConnected") return success;
    if (name == "org.bluez.Error.NotReady") return kIOReturnNotReady;
    if (name == "org.bluez.Error.InProgress" || name == "org.bluez.Error.Busy") return kIOReturnBusy;
    if (name == "org.bluez.Error.NotAuthorized" || name == "org.bluez.Error.AuthenticationFailed" ||
        name == "org.bluez.Error.AuthenticationRejected" || name == "org.freedesktop.DBus.Error.AccessDenied") {
        return kIOReturnNotPermitted;
    }
    if (name == "org.bluez.Error.NotSupported" || name == "org.bluez.Error.NotAvailable") return kIOReturnUnsupported;
    if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
        name == "org.freedesktop.DBus.Error.TimedOut" || name == "org.bluez.Error.AuthenticationTimeout") {
        return kIOReturnTimeout;
    }
    return kIOReturnError;
}

// An empty list means that no device is paired; no list at all means that the bus or service could
// not be asked or the reply was malformed. One bad entry gives up the whole list.
std::optional<std::vector<BluezBluetooth::Found>> BluezBluetooth::paired() {
    Bus bus = openBus(busAddress_);
    if (!bus) return std::nullopt;
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus.get(), kService, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                           error.get(), &raw, "") < 0) {
        return std::nullopt;
    }
    Message reply(raw);
    sd_bus_message* m = reply.get();

    std::vector<Found> found;
    // Three dictionaries are nested: object path, interface name, property name. Each level must
    // be entered and left in step, or the next read fails.
    if (sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}") < 0) return std::nullopt;
    int r = 0;
    while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        if (sd_bus_message_read(m, "o", &path) < 0) return std::nullopt;
        if (sd_bus_message_enter_container(m, 'a', "{sa{sv}}") < 0) return std::nullopt;
        int e = 0;
        while ((e = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
            const char* interface = nullptr;
            if (sd_bus_message_read(m, "s", &interface) < 0) return std::nullopt;
            if (std::strcmp(interface, kDevice) == 0) {
                Properties p;
                // Reads the properties to their end, as the skip does for other interfaces, so the
                // entry can be left below.
                if (!readProperties(m, p)) return std::nullopt;
                if (p.paired) {
                    found.push_back({path, BluetoothDevice{majorClass(p.classOfDevice, p.icon), p.connected,
                                                           p.address, p.name}});
                }
            } else if (sd_bus_message_skip(m, "a{sv}") < 0) {
                return std::nullopt;
            }
            if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
        }
        // The two exits leave the interface dictionary of this object and then the object's own
        // entry.
        if (e < 0 || sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) return std::nullopt;
    }
    if (r < 0) return std::nullopt;
    return found;
}

std::optional<std::vector<BluetoothDevice>> BluezBluetooth::pairedDevices() {
    auto found = paired();
    if (!found) return std::nullopt;
    std::vector<BluetoothDevice> devices;
    for (auto& entry : *found) devices.push_back(std::move(entry.device));
    return devices;
}

// No value means that no such paired device exists; otherwise the number is `success` or an error.
// Blocks for the listing and then for up to 30 s while connecting.
std::optional<std::int32_t> BluezBluetooth::openConnection(const std::string& address) {
    auto found = paired();
    if (!found) return kIOReturnNotReady;
    const std::string wanted = normalAddress(address);
    auto it = std::find_if(found->begin(), found->end(), [&](const Found& entry) {
        // Both sides are normalized, so "a1-b2-c3-d4-e5-f6" finds "A1:B2:C3:D4:E5:F6". A device
        // without an address never matches.
        return entry.device.addressString && normalAddress(*entry.device.addressString) == wanted;
    });
    if (it == found->end()) return std::nullopt;

    Bus bus = openBus(busAddress_);
    if (!bus) return kIOReturnNotReady;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, kService, it->path.c_str(), kDevice, "Connect") < 0) {
        return kIOReturnError;
    }
    Message call(raw);
    BusError error;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus.get(), call.get(), kConnectTimeoutUsec, error.get(), &reply);
    Message owned(reply);
    if (r >= 0) return success;
    if (error.name() == "org.freedesktop.DBus.Error.UnknownObject" ||
        error.name() == "org.freedesktop.DBus.Error.UnknownMethod") {
        return std::nullopt;  // the device went away between the list and the call
    }
    // With no error name only the errno is left, and of those only a timeout has its own number.
    if (error.name().empty()) return r == -ETIMEDOUT ? kIOReturnTimeout : kIOReturnError;
    return statusForError(error.name());
}

}  // namespace brevanto
