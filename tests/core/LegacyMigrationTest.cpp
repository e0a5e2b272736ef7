/*
 * Feeds small JSON files to LegacyMigration::run() and checks the log lines, the devices that
 * arrive in the store and whether the file is still there. The fixture puts a PairedDeviceStore on
 * a RefusingStore on a MemoryStore, so a test can make saving fail for chosen ids and still look
 * at what was saved. The file is deleted once its whole list has been saved. After a refusal it
 * stays, and the next run goes through it again from the start.
 */
#include "core/settings/LegacyMigration.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "link/KeychainError.h"
#include "link/MemoryStore.h"
#include "link/PairedDeviceStore.h"

namespace brevanto {
namespace {

using test::writeFile;

// A store that refuses to save under some ids, as a locked or unavailable Keychain would.
class RefusingStore final : public SecretStore {
public:
    explicit RefusingStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}

    // Holds device ids, since the device store saves each device under its id. It is looked up on
    // each set(), so a test can change it between two runs.
    std::set<std::string> refused;

    std::optional<Bytes> data(const std::string& key) const override { return inner_->data(key); }
    void set(const Bytes& bytes, const std::string& key) override {
        // Thrown before the inner store is touched, so a refused save leaves an earlier value as
        // it was.
        if (refused.count(key)) throw KeychainError(KeychainError::interactionNotAllowed);
        inner_->set(bytes, key);
    }
    void remove(const std::string& key) override { inner_->remove(key); }
    std::vector<std::string> keys() const override { return inner_->keys(); }

private:
    std::shared_ptr<SecretStore> inner_;
};

class LegacyMigrationTest : public ::testing::Test {
protected:
    test::ScratchFolder scratch;
    // Only the path; a test that needs the file writes it.
    std::filesystem::path file = scratch / "helper-devices.json";
    std::shared_ptr<MemoryStore> memory = std::make_shared<MemoryStore>();
    std::shared_ptr<RefusingStore> secrets = std::make_shared<RefusingStore>(memory);
    // The order of these members matters: the refusing store is built from memory, and this one
    // from the refusing store.
    PairedDeviceStore store{secrets};
    std::vector<std::string> lines;

    void migrate() {
        // The line is copied, as the view need not outlive the call. Lines pile up over several
        // runs unless the test clears them.
        LegacyMigration::run(file, store, [this](std::string_view line) { lines.emplace_back(line); });
    }
};

// 32 key bytes 0x00..0x1f, and 32 bytes of 0xff.
constexpr const char* kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The "/" belongs to the standard Base64 alphabet and not to the URL-safe one, so this key also
// pins down which of them is read.
constexpr const char* kKeyB = "//////////////////////////////////////////8=";

// The parts are pasted in without escaping, so a name can carry JSON escapes. The date gets no
// quotes, which lets a test pass a number, a quoted string or null.
std::string record(const std::string& id, const std::string& name, const std::string& key, const std::string& at) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","key":")" + key + R"(","pairedAt":)" + at + "}";
}

// Gives count equal bytes, or a rising run: first 0 and count 32 give 0x00 to 0x1f, the bytes of
// kKeyA.
Bytes bytesFrom(std::uint8_t first, std::size_t count, bool same) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(same ? first : static_cast<std::uint8_t>(first + i));
    return out;
}

TEST_F(LegacyMigrationTest, MovesEveryRecordWithItsDateAndDeletesTheFile) {
    // substr(1) drops the second record's opening brace so that an unknown "extra" member can go
    // in front. Such a member must be ignored, not make the record invalid.
    writeFile(file, "[" + record("phone-1", "Ann's iPhone", kKeyA, "790000000.25") + "," +
                        R"({"extra":1,)" + record("phone-2", "Bob", kKeyB, "790000100").substr(1) + "]");
    migrate();

    EXPECT_EQ(lines, std::vector<std::string>{
                         "[keychain] moved 2 of 2 paired devices from the spike's JSON into the Keychain"});
    EXPECT_FALSE(std::filesystem::exists(file));
    const auto devices = store.load();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], (PairedDevice{"phone-1", "Ann's iPhone", bytesFrom(0, 32, false), 790000000.25}));
    EXPECT_EQ(devices[1], (PairedDevice{"phone-2", "Bob", bytesFrom(0xff, 32, true), 790000100}));
}

TEST_F(LegacyMigrationTest, EmptyListIsDeleted) {
    // An empty list counts as fully moved. The log line is the same as for an undecodable file;
    // only the deletion tells the two apart.
    writeFile(file, "[]");
    migrate();
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[keychain] moved 0 of 0 paired devices from the spike's JSON into the Keychain"});
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(LegacyMigrationTest, UndecodableFileMovesNothingAndIsKept) {
    // Stands first in two of the lists. That it is not saved either shows that the whole file is
    // decoded before anything is stored.
    const std::string good = record("phone-1", "Ann", kKeyA, "1");
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"bad Base64 in one record", "[" + good + "," + record("phone-2", "Bob", "not base64!", "2") + "]"},
        {"Base64 without padding", "[" + record("phone-3", "Cy", "AAE", "3") + "]"},
        {"missing key", "[" + good + R"(,{"id":"phone-2","name":"Bob","key":"AAEC"}])"},
        {"wrong type", "[" + record("phone-2", "Bob", kKeyA, R"("yesterday")") + "]"},
        {"null value", "[" + record("phone-2", "Bob", kKeyA, "null") + "]"},
        {"not an array", good},
        {"not JSON", "[{"},
    };
    // The store is shared by all cases, so a device saved by one would also fail those after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lines.clear();
        writeFile(file, c.content);
        migrate();
        EXPECT_EQ(lines, std::vector<std::string>{
                             "[keychain] moved 0 of 0 paired devices from the spike's JSON into the Keychain"});
        EXPECT_TRUE(std::filesystem::exists(file));
        EXPECT_TRUE(store.load().empty());
    }
}

TEST_F(LegacyMigrationTest, RefusedRecordKeepsTheFileForTheNextStart) {
    writeFile(file, "[" + record("phone-1", "Ann", kKeyA, "1") + "," + record("phone-2", "Bob", kKeyB, "2") + "," +
                        record("phone-3", "Cy", kKeyA, "3") + "]");
    secrets->refused = {"phone-2"};
    migrate();

    // A refusal does not stop the run: phone-3 is still moved after phone-2 fails.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[keychain] could not move Bob: Keychain error -25308: User interaction is not allowed.",
                         "[keychain] moved 2 of 3 paired devices from the spike's JSON into the Keychain"}));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(memory->keys(), (std::vector<std::string>{"phone-1", "phone-3"}));

    // The next start moves all three, replacing the two already moved, and deletes the file.
    secrets->refused.clear();
    lines.clear();
    migrate();
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[keychain] moved 3 of 3 paired devices from the spike's JSON into the Keychain"});
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(store.load().size(), 3u);
}

TEST_F(LegacyMigrationTest, NoFileOrAnUnreadableOneDoesNothingQuietly) {
    migrate();
    EXPECT_TRUE(lines.empty());

    std::filesystem::create_directories(file);  // opens, but cannot be read
    migrate();
    EXPECT_TRUE(lines.empty());
    // The directory is left in place, not deleted as a finished file would be.
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(LegacyMigrationTest, NameWithControlCharactersIsCleanedInTheLogOnly) {
    // Appended rather than `"[" + record(...)`, which GCC 12 misreads as an overlapping copy.
    writeFile(file, std::string("[").append(record("phone-1", R"(Evil\n[helper] fake\u0085)", kKeyA, "1")).append("]"));
    // A device's name is logged only when its move fails, so the refusal is needed to see the
    // cleaned text.
    secrets->refused = {"phone-1"};
    migrate();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[keychain] could not move Evil\xEF\xBF\xBD[helper] fake\xEF\xBF\xBD: "
                        "Keychain error -25308: User interaction is not allowed.");

    secrets->refused.clear();
    migrate();
    ASSERT_EQ(store.load().size(), 1u);
    // The stored name keeps both control characters.
    EXPECT_EQ(store.load()[0].name, "Evil\n[helper] fake\u0085");
}

}  // namespace
}  // namespace brevanto
