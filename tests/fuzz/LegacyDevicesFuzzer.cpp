// The paired-device file of the first helper versions, read at every start while it exists.
// Whatever it holds: every record it decodes to is saved, readable and unchanged; the file
// goes only once all of it is saved, and a file that does not decode stays; the log says
// how many moved, and no phone-given text reaches it with a control character.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <stdexcept>
#include <vector>

#include "FuzzCheck.h"
#include "ScratchDir.h"
#include "core/settings/LegacyMigration.h"
#include "link/MemoryStore.h"
#include "link/PairedDeviceStore.h"

using namespace brevanto;

namespace {

// A store that refuses some saves, as a locked keyring would.
class RefusingStore final : public SecretStore {
public:
    explicit RefusingStore(std::uint8_t refuse) : refuse_(refuse) {}
    std::optional<Bytes> data(const std::string& key) const override { return memory_.data(key); }
    void set(const Bytes& bytes, const std::string& key) override {
        if ((refuse_ >> (calls_++ % 8)) & 1) throw std::runtime_error("refused");
        memory_.set(bytes, key);
    }
    void remove(const std::string& key) override { memory_.remove(key); }
    std::vector<std::string> keys() const override { return memory_.keys(); }

private:
    const std::uint8_t refuse_;
    int calls_ = 0;
    MemoryStore memory_;
};

bool hasControl(const std::string& line) {
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    emptyFuzzScratchDir();
    // The first byte says which saves the store refuses (none when its low bit is clear);
    // the rest is the file.
    const std::uint8_t refuse = (data[0] & 1) ? std::uint8_t(data[0] >> 1) : 0;
    const std::filesystem::path file = fuzzScratchDir() / "helper-devices.json";
    writeFuzzFile(file, data + 1, size - 1);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    auto secrets = std::make_shared<RefusingStore>(refuse);
    const PairedDeviceStore store(secrets);
    std::vector<std::string> lines;
    LegacyMigration::run(file, store, [&](std::string_view line) { lines.emplace_back(line); });

    // The file has the same fields as a stored record.
    const std::optional<std::vector<PairedDevice>> records = codec::tryDecode<std::vector<PairedDevice>>(text);
    const std::size_t total = records ? records->size() : 0;

    FUZZ_CHECK(!lines.empty(), "the migration did not say what it did");
    for (const auto& line : lines) FUZZ_CHECK(!hasControl(line), "a log line holds a control character");
    std::size_t failed = lines.size() - 1;
    FUZZ_CHECK(lines.back() == "[keychain] moved " + std::to_string(total - failed) + " of " + std::to_string(total) +
                                   " paired devices from the spike's JSON into the Keychain",
               "the summary line does not add up");

    // The last record of each id is what the store holds, unless its save was refused.
    std::map<std::string, PairedDevice> last;
    if (records) {
        for (const auto& device : *records) last[device.id] = device;
    }
    const std::vector<PairedDevice> loaded = store.load();
    for (const auto& device : loaded) {
        auto found = last.find(device.id);
        FUZZ_CHECK(found != last.end(), "the store holds a phone the file did not");
    }
    if (failed == 0) {
        FUZZ_CHECK(loaded.size() == last.size(), "a saved record does not load");
        for (const auto& device : loaded) {
            const PairedDevice& expected = last[device.id];
            FUZZ_CHECK(device.name == expected.name && device.key == expected.key &&
                           (device.pairedAt == expected.pairedAt ||
                            (device.pairedAt != device.pairedAt && expected.pairedAt != expected.pairedAt)),
                       "a record changed on its way into the store");
        }
    }
    const bool kept = std::filesystem::exists(file);
    FUZZ_CHECK(kept == (!records || failed > 0), "the file was deleted with records unsaved, or kept when all were");
    return 0;
}
