/*
 * Tests the in-memory secret store, the JSON form of the pairing records, the two stores that keep
 * such records, and the texts of Keychain errors, all without a keyring. A paired store encodes a
 * record to JSON and hands the bytes to a SecretStore under a key; loading goes the other way and
 * drops what does not decode. Several tests keep their own pointer to the SecretStore beneath, to
 * plant bad bytes or to see exactly what was written. Each test builds its own stores, so the
 * order of tests does not matter.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/KeychainError.h"
#include "link/MemoryStore.h"
#include "link/PairedDevice.h"
#include "link/PairedDeviceStore.h"
#include "link/PairedMacStore.h"
#include "wire/Codec.h"

namespace brevanto {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Makes a repeatable 32-byte key. The first byte is the seed, so different seeds give different
// keys; later bytes wrap modulo 256, as with seed 63, where the last is 63 + 31 * 7 = 280, stored
// as 24.
Bytes key32(std::uint8_t seed) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
    return key;
}

// A store that refuses writes for some keys, as a Keychain that cannot be reached does.
class RefusingStore final : public SecretStore {
public:
    explicit RefusingStore(std::set<std::string> refused) : refused_(std::move(refused)) {}
    std::optional<Bytes> data(const std::string& key) const override { return inner_.data(key); }
    void set(const Bytes& bytes, const std::string& key) override {
        // Thrown before the inner store is touched, so a refused write leaves no trace and an
        // older value under that key would stay. Reads, removals and key listing pass straight
        // through.
        if (refused_.count(key)) throw KeychainError(KeychainError::notAvailable);
        inner_.set(bytes, key);
    }
    void remove(const std::string& key) override { inner_.remove(key); }
    std::vector<std::string> keys() const override { return inner_.keys(); }

private:
    std::set<std::string> refused_;
    MemoryStore inner_;
};

// Keeps the order of the input, so comparing the result checks sorting as well as content.
std::vector<std::string> idsOf(const std::vector<PairedDevice>& devices) {
    std::vector<std::string> ids;
    for (const auto& d : devices) ids.push_back(d.id);
    return ids;
}

// --- MemoryStore ---

TEST(MemoryStore, SetReplaceRemoveAndSortedKeys) {
    MemoryStore store;
    EXPECT_EQ(store.data("a"), std::nullopt);
    EXPECT_TRUE(store.keys().empty());

    // "b" goes in before "a", so the sorted listing below cannot come from insertion order.
    store.set(bytesOf("one"), "b");
    store.set(bytesOf("two"), "a");
    store.set(Bytes{}, "C");  // empty bytes are a stored value, not absence
    store.set(bytesOf("three"), "b");
    EXPECT_EQ(store.data("b"), bytesOf("three"));
    EXPECT_EQ(store.data("C"), Bytes{});
    EXPECT_EQ(store.keys(), (std::vector<std::string>{"C", "a", "b"}));  // byte order: upper case first

    store.remove("a");
    store.remove("never-stored");
    EXPECT_EQ(store.data("a"), std::nullopt);
    EXPECT_EQ(store.keys(), (std::vector<std::string>{"C", "b"}));
}

// --- Record JSON ---

TEST(PairedDeviceJson, EncodesMembersInOrderWithBase64AndReferenceSeconds) {
    // Four bytes give two Base64 groups: 00 01 02 becomes AAEC, and the lone FF becomes /w with
    // two padding signs.
    PairedDevice device{"6F1C-UUID", "Ann's iPhone", Bytes{0x00, 0x01, 0x02, 0xFF}, 1234.5};
    // '/' in the Base64 text is escaped, as every writer of this code base does.
    EXPECT_EQ(codec::encode(device),
              R"({"id":"6F1C-UUID","name":"Ann's iPhone","key":"AAEC\/w==","pairedAt":1234.5})");

    // FB FF splits into the six-bit values 62, 63 and 60, that is '+', '/' and '8'. This covers
    // both special characters of the alphabet: '/' is escaped in the JSON, '+' is not.
    PairedMac mac{"helper-1", "Studio", Bytes{0xFB, 0xFF}};
    EXPECT_EQ(codec::encode(mac), R"({"helperID":"helper-1","helperName":"Studio","key":"+\/8="})");
}

TEST(PairedDeviceJson, PairedAtIsSecondsSince2001) {
    // 2021-01-01 00:00:00 UTC is Unix 1609459200.
    const double unix2021 = 1609459200.0;
    // 1609459200 - 978307200 = 631152000, the number expected below.
    PairedDevice device{"d", "n", key32(1), unix2021 - codec::kReferenceDateUnixOffset};
    // The closing brace in the searched text proves that the number ends there, with no fraction
    // or exponent after it.
    EXPECT_NE(codec::encode(device).find("\"pairedAt\":631152000}"), std::string::npos) << codec::encode(device);
}

TEST(PairedDeviceJson, DecodeTable) {
    struct Case {
        const char* what;
        const char* json;
        // Only success or failure is compared, not the decoded values; the round-trip tests cover
        // those.
        bool decodes;
    };
    const Case cases[] = {
        {"members in another order", R"({"pairedAt":5,"key":"AAE=","name":"n","id":"i"})", true},
        {"unknown members ignored", R"({"id":"i","name":"n","key":"","pairedAt":1.25,"extra":[1]})", true},
        {"integer and exponent dates", R"({"id":"i","name":"n","key":"AAE=","pairedAt":1e2})", true},
        {"negative date", R"({"id":"i","name":"n","key":"AAE=","pairedAt":-3.5})", true},
        {"missing id", R"({"name":"n","key":"AAE=","pairedAt":1})", false},
        {"missing name", R"({"id":"i","key":"AAE=","pairedAt":1})", false},
        {"missing key", R"({"id":"i","name":"n","pairedAt":1})", false},
        {"missing date", R"({"id":"i","name":"n","key":"AAE="})", false},
        {"null date", R"({"id":"i","name":"n","key":"AAE=","pairedAt":null})", false},
        {"date as text", R"({"id":"i","name":"n","key":"AAE=","pairedAt":"1"})", false},
        {"id as number", R"({"id":1,"name":"n","key":"AAE=","pairedAt":1})", false},
        {"key not Base64", R"({"id":"i","name":"n","key":"AAE","pairedAt":1})", false},
        {"key as byte array", R"({"id":"i","name":"n","key":[0,1],"pairedAt":1})", false},
        {"not an object", R"([{"id":"i","name":"n","key":"AAE=","pairedAt":1}])", false},
        {"not JSON", R"({"id":"i",)", false},
    };
    // The row's description is printed on a mismatch, since the line number is the same for every
    // row.
    for (const auto& c : cases) {
        EXPECT_EQ(codec::tryDecode<PairedDevice>(c.json).has_value(), c.decodes) << c.what;
    }
}

// --- PairedDeviceStore ---

class PairedDeviceStoreTest : public ::testing::Test {
protected:
    // Must be declared before `store`, because members are initialised in declaration order and
    // `store` is built from this pointer. Tests also use it to look beneath the store.
    std::shared_ptr<MemoryStore> memory = std::make_shared<MemoryStore>();
    PairedDeviceStore store{memory};
};

TEST_F(PairedDeviceStoreTest, LoadOrdersByDateOldestFirstWhateverTheIds) {
    store.save({"a-newest", "A", key32(1), 300});
    store.save({"b-oldest", "B", key32(2), -10});
    store.save({"c-middle", "C", key32(3), 20.25});
    EXPECT_EQ(idsOf(store.load()), (std::vector<std::string>{"b-oldest", "c-middle", "a-newest"}));
}

// Two pairs share a date: charlie and delta at 50, alpha and bravo at 100. The date decides first,
// so alpha comes after delta although its id is smaller.
TEST_F(PairedDeviceStoreTest, EqualDatesKeepAscendingIdOrder) {
    // Saved in an order that differs from both id order and the final order.
    store.save({"delta", "D", key32(4), 50});
    store.save({"bravo", "B", key32(2), 100});
    store.save({"charlie", "C", key32(3), 50});
    store.save({"alpha", "A", key32(1), 100});
    EXPECT_EQ(idsOf(store.load()), (std::vector<std::string>{"charlie", "delta", "alpha", "bravo"}));
}

TEST_F(PairedDeviceStoreTest, ManyEqualDatesKeepAscendingIdOrder) {
    // Enough records that an unstable sort would reorder equal dates.
    std::vector<std::pair<double, std::string>> expected;
    // Saves 64 records from the highest id down, so the order of saving is the reverse of id
    // order.
    for (int i = 63; i >= 0; --i) {
        // The leading zero makes text order match number order: "phone-02" sorts before
        // "phone-10", while "phone-2" would not.
        const std::string id = "phone-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        // Since 7 leaves remainder 1 when divided by 3, this equals i % 3. The dates are 0, 1 and
        // 2, shared by 22, 21 and 21 records.
        const double date = (i * 7) % 3;
        store.save({id, id, key32(static_cast<std::uint8_t>(i)), date});
        expected.emplace_back(date, id);
    }
    // Pairs compare by date and then by id, which is the order the store has to give. No two pairs
    // are equal, so it does no harm that std::sort is not stable.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> ids;
    for (const auto& [date, id] : expected) ids.push_back(id);
    EXPECT_EQ(idsOf(store.load()), ids);
}

TEST_F(PairedDeviceStoreTest, RoundTripKeepsBytesAndInstantExactly) {
    Bytes key(32);
    // Runs from 255 down to 162, so each byte before the overwrite below has its high bit set and
    // the key is no valid text.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(255 - i * 3);
    key[5] = 0;  // a NUL byte in the middle
    // Each value needs the writer to print enough digits to get the same double back. Near
    // 757382400 neighbouring doubles are 2^-23 apart, about 0.00000012, so rounding to six
    // decimals would lose the nextafter case.
    const std::vector<double> dates = {
        0.0,
        757382400.123456789,                       // a date with a fraction the writer must keep
        std::nextafter(757382400.0, 1e12),         // the smallest step above a whole second
        -978307200.0,                              // 1970-01-01
        5e-324,                                    // the smallest double
    };
    for (double date : dates) {
        PairedDevice device{"phone", "Ann \"quoted\" / \u00e9\U0001F600", key, date};
        store.save(device);
        auto loaded = store.load();
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_EQ(loaded[0], device) << date;
        // Compared with ==, not within a tolerance: the very same double must return.
        EXPECT_EQ(loaded[0].pairedAt, date);
        EXPECT_EQ(loaded[0].key, key);
    }
}

TEST_F(PairedDeviceStoreTest, SaveReplacesTheRecordOfTheSamePhone) {
    store.save({"phone", "Old name", key32(1), 10});
    store.save({"phone", "New name", key32(9), 20});
    // Checked beneath the store, so a stale second record could not hide behind a load that
    // filters it out.
    EXPECT_EQ(memory->keys(), (std::vector<std::string>{"phone"}));
    auto loaded = store.load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], (PairedDevice{"phone", "New name", key32(9), 20}));
}

TEST_F(PairedDeviceStoreTest, StoresTheRecordJsonUnderItsId) {
    store.save({"id-1", "Name", Bytes{1, 2, 3}, 42});
    // The whole date 42 is written without a decimal point, and the bytes 1, 2, 3 become AQID.
    EXPECT_EQ(textOf(*memory->data("id-1")), R"({"id":"id-1","name":"Name","key":"AQID","pairedAt":42})");
}

TEST_F(PairedDeviceStoreTest, UnreadableRecordsAreSkippedSilently) {
    store.save({"good-1", "G1", key32(1), 2});
    store.save({"good-2", "G2", key32(2), 1});
    // Planted directly in the memory store, since saving a record would only write well-formed
    // JSON. The five cases are text that is no JSON, a key that is no Base64, a missing date,
    // empty bytes, and bytes that are no UTF-8.
    memory->set(bytesOf("not json"), "bad-1");
    memory->set(bytesOf(R"({"id":"bad-2","name":"B","key":"%%%%","pairedAt":0})"), "bad-2");
    memory->set(bytesOf(R"({"id":"bad-3","name":"B","key":"AAAA"})"), "bad-3");
    memory->set(Bytes{}, "bad-4");
    memory->set(Bytes{0xFF, 0xFE, 0x00}, "bad-5");
    std::vector<PairedDevice> loaded;
    // `loaded` is declared outside because the macro runs its statement in a block of its own.
    ASSERT_NO_THROW(loaded = store.load());
    EXPECT_EQ(idsOf(loaded), (std::vector<std::string>{"good-2", "good-1"}));
}

TEST_F(PairedDeviceStoreTest, StorageKeyIsNotComparedWithIdAndKeyLengthIsNotChecked) {
    // The record's own id wins over the key it is stored under, and its key has 5 bytes, not 32.
    // Code that needs a certain key length cannot count on load() to have checked it.
    memory->set(bytesOf(R"({"id":"inner","name":"N","key":"AQIDBAU=","pairedAt":7})"), "outer");
    auto loaded = store.load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, "inner");
    EXPECT_EQ(loaded[0].key, (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(PairedDeviceStoreTest, RemoveDeletesOnlyThatPhoneAndIgnoresUnknownIds) {
    store.save({"a", "A", key32(1), 1});
    store.save({"b", "B", key32(2), 2});
    EXPECT_NO_THROW(store.remove("never-stored"));
    store.remove("a");
    EXPECT_EQ(idsOf(store.load()), (std::vector<std::string>{"b"}));
    EXPECT_NO_THROW(store.remove("a"));
}

TEST_F(PairedDeviceStoreTest, CopiesShareTheirStore) {
    // The copy holds the same pointer to the SecretStore. A save through one is seen by the next
    // load through the other, so neither may cache records.
    PairedDeviceStore copy = store;
    copy.save({"a", "A", key32(1), 1});
    EXPECT_EQ(idsOf(store.load()), (std::vector<std::string>{"a"}));
}

TEST(PairedDeviceStoreErrors, NonFiniteDateThrowsTheEncoderErrorAndStoresNothing) {
    auto memory = std::make_shared<MemoryStore>();
    PairedDeviceStore store(memory);
    // JSON has no way to write NaN or infinity. Encoding has to fail before the SecretStore is
    // called, which is why no key may exist afterwards.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(store.save({"a", "A", key32(1), bad}), codec::EncodeError);
    }
    EXPECT_TRUE(memory->keys().empty());
}

TEST(PairedDeviceStoreErrors, StoreErrorsReachTheCallerWithTheirStatus) {
    PairedDeviceStore store(std::make_shared<RefusingStore>(std::set<std::string>{"refused"}));
    // This save succeeds first, to show that a later refused write leaves the other records
    // readable.
    store.save({"kept", "K", key32(1), 1});
    try {
        store.save({"refused", "R", key32(2), 2});
        FAIL() << "save did not throw";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), -25291);
        EXPECT_EQ(error.description(),
                  "Keychain error -25291: No keychain is available. You may need to restart your computer.");
    }
    EXPECT_EQ(idsOf(store.load()), (std::vector<std::string>{"kept"}));
}

// --- PairedMacStore ---

TEST(PairedMacStore, AbsentThenSavedThenClearedThenAbsent) {
    auto memory = std::make_shared<MemoryStore>();
    PairedMacStore store(memory);
    EXPECT_EQ(store.load(), std::nullopt);

    PairedMac mac{"helper-id", "Studio Mac", key32(5)};
    store.save(mac);
    EXPECT_EQ(memory->keys(), (std::vector<std::string>{"mac"}));
    EXPECT_EQ(store.load(), mac);

    // A different helper id still replaces the first record, since there is one slot for the Mac.
    PairedMac other{"helper-2", "Other", key32(6)};
    store.save(other);
    EXPECT_EQ(store.load(), other);

    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_TRUE(memory->keys().empty());
    // Clearing an already empty store is no error.
    EXPECT_NO_THROW(store.clear());
}

TEST(PairedMacStore, UndecodableRecordReadsAsAbsent) {
    auto memory = std::make_shared<MemoryStore>();
    PairedMacStore store(memory);
    // Without a key the record cannot be used, and load() reports that just like no pairing. The
    // second record has an extra member, which is ignored.
    memory->set(bytesOf(R"({"helperID":"h","helperName":"n"})"), "mac");
    EXPECT_EQ(store.load(), std::nullopt);
    memory->set(bytesOf(R"({"helperID":"h","helperName":"n","key":"AQ==","more":1})"), "mac");
    EXPECT_EQ(store.load(), (PairedMac{"h", "n", Bytes{1}}));
}

TEST(PairedRecords, KeysForTheListenerAndThePhone) {
    PairedDevice device{"phone-id", "Ann", key32(3), 1};
    PresharedKey psk = device.presharedKey();
    EXPECT_EQ(psk.identity, "phone-id");
    // With four iterators std::equal compares the lengths too, so a shortened key would not pass.
    EXPECT_TRUE(std::equal(psk.key.bytes().begin(), psk.key.bytes().end(), device.key.begin(), device.key.end()));

    PairedMac mac{"helper-id", "Studio", key32(4)};
    SymmetricKey key = mac.symmetricKey();
    EXPECT_TRUE(std::equal(key.bytes().begin(), key.bytes().end(), mac.key.begin(), mac.key.end()));
}

TEST(StoreConstants, ServicesAndLabel) {
    // Items are looked up by service, so changing either name would leave pairings that are
    // already saved out of reach.
    EXPECT_EQ(PairedDeviceStore::defaultService, "com.zentrovia.brevanto.helper.devices");
    EXPECT_EQ(PairedMacStore::defaultService, "com.zentrovia.brevanto.pairing");
}

// --- KeychainError ---

TEST(KeychainError, DescriptionTable) {
    struct Case {
        std::int32_t status;
        const char* text;
    };
    // A status without a known text, such as 12345 or -1, still gives a full sentence with "?" in
    // place of the reason.
    const Case cases[] = {
        {12345, "Keychain error 12345: ?"},
        {-1, "Keychain error -1: ?"},
        {-25291, "Keychain error -25291: No keychain is available. You may need to restart your computer."},
        {-25308, "Keychain error -25308: User interaction is not allowed."},
        {-25300, "Keychain error -25300: The specified item could not be found in the keychain."},
        {-50, "Keychain error -50: One or more parameters passed to a function were not valid."},
    };
    for (const auto& c : cases) {
        KeychainError error(c.status);
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.description(), c.text);
        // Compares characters, not pointers: what() must carry the same text as description().
        EXPECT_STREQ(error.what(), c.text);
    }
}

}  // namespace
}  // namespace brevanto
