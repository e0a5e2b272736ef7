// The records kept in the keyring: the helper's paired phones, and the phone's record of its
// helper. Whatever bytes sit under whatever keys: load() gives exactly the records that
// decode, oldest pairing first with equal dates in key order, each as stored; and a record
// saved is loaded back unchanged.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "link/MemoryStore.h"
#include "link/PairedDeviceStore.h"
#include "link/PairedMacStore.h"

using namespace brevanto;

namespace {

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool same(double a, double b) { return a == b || (a != a && b != b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto secrets = std::make_shared<MemoryStore>();
    const int count = in.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < count; ++i) {
        std::string key = in.ConsumeRandomLengthString(40);
        std::string record = in.ConsumeRandomLengthString(400);
        secrets->set(Bytes(record.begin(), record.end()), key);
    }

    // What must load: every stored record that decodes, in key order, then stably by date.
    std::vector<PairedDevice> expected;
    for (const std::string& key : secrets->keys()) {
        if (auto device = codec::tryDecode<PairedDevice>(textOf(*secrets->data(key)))) expected.push_back(*device);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const PairedDevice& a, const PairedDevice& b) { return a.pairedAt < b.pairedAt; });

    const PairedDeviceStore devices(secrets);
    const std::vector<PairedDevice> loaded = devices.load();
    FUZZ_CHECK(loaded.size() == expected.size(), "load() did not give exactly the records that decode");
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        FUZZ_CHECK(loaded[i].id == expected[i].id && loaded[i].name == expected[i].name &&
                       loaded[i].key == expected[i].key && same(loaded[i].pairedAt, expected[i].pairedAt),
                   "load() changed a record or its order");
    }

    // Each loaded record saves and loads back as it is.
    for (const PairedDevice& device : loaded) {
        auto fresh = std::make_shared<MemoryStore>();
        const PairedDeviceStore one(fresh);
        one.save(device);
        const std::vector<PairedDevice> back = one.load();
        FUZZ_CHECK(back.size() == 1 && back[0].id == device.id && back[0].name == device.name &&
                       back[0].key == device.key && same(back[0].pairedAt, device.pairedAt),
                   "a record does not survive a save");
        (void)device.presharedKey();
    }

    // The phone's side: one record under "mac".
    const std::string mac = in.ConsumeRemainingBytesAsString();
    auto phoneSecrets = std::make_shared<MemoryStore>();
    phoneSecrets->set(Bytes(mac.begin(), mac.end()), std::string(PairedMacStore::recordKey));
    const PairedMacStore macStore(phoneSecrets);
    const std::optional<PairedMac> helper = macStore.load();
    FUZZ_CHECK(helper.has_value() == codec::tryDecode<PairedMac>(mac).has_value(), "the phone's record reads otherwise");
    if (helper) {
        auto fresh = std::make_shared<MemoryStore>();
        const PairedMacStore again(fresh);
        again.save(*helper);
        FUZZ_CHECK(again.load() == helper, "the phone's record does not survive a save");
    }
    return 0;
}
