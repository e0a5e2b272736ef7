// The model name and the app's version and build.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "ScratchFolder.h"
#include "mac/AppInfo.h"
#include "mac/MacInfo.h"
#include "platform/linux/BuildInfoDictionary.h"
#include "platform/linux/LinuxHardwareModel.h"

namespace brevanto {
namespace {

using namespace std::string_literals;

// Checks how a display name is derived from hardware strings, and how the version and build are
// read from an info dictionary. The product name is tried first and cleaned; if nothing is left of
// it, the identifier's prefix decides, and "Mac" is the last resort. MacInfo keeps the name it has
// worked out, while AppInfo asks its dictionary on every use. The two fakes supply the strings,
// and this one also counts how often the product name is read.
class FakeModel final : public HardwareModelSource {
public:
    FakeModel(std::optional<std::string> product, std::string identifier)
        : product_(std::move(product)), identifier_(std::move(identifier)) {}
    std::optional<std::string> productName() const override {
        ++reads;
        return product_;
    }
    std::string modelIdentifier() const override { return identifier_; }

    // Mutable because productName() is const, and atomic because several threads may reach it
    // through one MacInfo.
    mutable std::atomic<int> reads{0};

private:
    std::optional<std::string> product_;
    std::string identifier_;
};

// The longer prefix has to win: "MacBookPro18,3" also begins with "MacBook" and "Mac", and
// "MacPro7,1" with "Mac". Matching is case-sensitive, and an unknown or empty identifier gives
// "Mac".
TEST(MacInfo, ModelIdentifierPrefixes) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"MacBookPro18,3", "MacBook Pro"}, {"MacBookAir10,1", "MacBook Air"}, {"MacBook10,1", "MacBook"},
        {"Macmini9,1", "Mac mini"},        {"iMac21,1", "iMac"},              {"MacPro7,1", "Mac Pro"},
        {"Mac14,3", "Mac"},                {"Foo1,1", "Mac"},                 {"macbookpro18,3", "Mac"},
        {"", "Mac"},
    };
    for (const auto& [identifier, name] : cases) {
        EXPECT_EQ(mac::MacInfo::nameForIdentifier(identifier), name) << identifier;
    }
}

// The name is cut at the parenthesis, then blanks, tabs and NULs are trimmed from its ends. A
// newline is not trimmed, as the invalid UTF-8 case shows, where the stray byte becomes U+FFFD and
// the final newline stays. The s suffix on the literals keeps their NULs, which a plain C string
// would end at.
TEST(MacInfo, ProductNameFirstThenTheIdentifier) {
    struct Case {
        const char* name;
        std::optional<std::string> product;
        std::string identifier;
        std::string model;
    };
    const std::vector<Case> cases{
        {"a parenthesised suffix is cut with the blanks before it", "MacBook Pro (14-inch, 2021)\0"s, "Mac14,5",
         "MacBook Pro"},
        {"blanks, tabs and NUL around the name", "\0 \tMac Studio\t \0\0"s, "", "Mac Studio"},
        {"a tab before the parenthesis", "MacBook Air\t(M2, 2022)"s, "", "MacBook Air"},
        {"only blanks and NUL fall back to the identifier", " \t\0\0"s, "MacBookPro18,3\0"s, "MacBook Pro"},
        {"only a parenthesis falls back to the identifier", "(M1)"s, "Macmini9,1", "Mac mini"},
        {"no product name", std::nullopt, "iMac21,1", "iMac"},
        {"the identifier ends at its first NUL", std::nullopt, "MacPro\0Book"s, "Mac Pro"},
        {"invalid UTF-8 is replaced", "Caf\xE9 Board\n"s, "", "Caf\xEF\xBF\xBD Board\n"},
        {"no source at all", std::nullopt, "", "Mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mac::MacInfo::readModelName(FakeModel(c.product, c.identifier)), c.model);
    }
}

TEST(MacInfo, TheNameIsWorkedOutOnceAcrossThreads) {
    auto source = std::make_shared<FakeModel>("Mac mini (2023)", "");
    const mac::MacInfo info(source);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and nothing is
    // reallocated under them.
    std::vector<std::string> names(4);
    // The index is captured by value because the loop goes on changing i while the threads run.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { names[i] = info.modelName(); });
    for (auto& thread : threads) thread.join();
    for (const auto& name : names) EXPECT_EQ(name, "Mac mini");
    EXPECT_EQ(source->reads.load(), 1);
}

// The files appear step by step under a scratch root, and the same source object sees each of
// them, so it reads on each call. The DMI product name serves as the identifier and the device
// tree's model as the product name, which is why the latter wins once both exist.
TEST(LinuxHardwareModel, DeviceTreeModelAndDmiProductName) {
    test::ScratchFolder root;
    const LinuxHardwareModel source{{root / "proc", root / "sys"}};
    EXPECT_FALSE(source.productName());
    EXPECT_EQ(source.modelIdentifier(), "");
    EXPECT_EQ(mac::MacInfo::readModelName(source), "Mac");

    std::filesystem::create_directories(root / "sys/class/dmi/id");
    // The file's final newline must not reach the identifier, which is compared exactly below.
    test::writeFile(root / "sys/class/dmi/id/product_name", "MacBookPro11,1\n");
    EXPECT_EQ(source.modelIdentifier(), "MacBookPro11,1");
    EXPECT_EQ(mac::MacInfo::readModelName(source), "MacBook Pro");

    std::filesystem::create_directories(root / "proc/device-tree");
    test::writeFile(root / "proc/device-tree/model", "Raspberry Pi 4 Model B Rev 1.4\0"s);
    // The source hands on the device tree's closing NUL as it is; readModelName() is what trims
    // it.
    EXPECT_EQ(source.productName(), "Raspberry Pi 4 Model B Rev 1.4\0"s);
    EXPECT_EQ(mac::MacInfo::readModelName(source), "Raspberry Pi 4 Model B Rev 1.4");
}

// An info dictionary whose contents a test can replace between reads.
class FakeInfo final : public InfoDictionary {
public:
    std::optional<Value> value(std::string_view key) const override {
        // The map compares std::string keys only, so the view has to be copied into one for the
        // lookup.
        const auto found = values.find(std::string(key));
        return found == values.end() ? std::nullopt : std::optional<Value>(found->second);
    }
    std::map<std::string, Value> values;
};

// A build is one optional sign followed by ASCII digits and nothing else, not even a blank.
// Leading zeros are fine, so "007" is 7. A number outside 64 bits gives no value and is not
// clamped: 9223372036854775807 parses, one more does not.
TEST(AppInfo, BuildNumbers) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"42", 42},
        {"+7", 7},
        {"-3", -3},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"1.2", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-3", std::nullopt},
        {"--3", std::nullopt},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"4a", std::nullopt},
        {"0x1F", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& [text, build] : cases) EXPECT_EQ(mac::AppInfo::parseBuild(text), build) << '"' << text << '"';
}

// The AppInfo is made while the dictionary is still empty and sees the later values without being
// made again. A missing version reads "0", whereas a missing build stays empty.
TEST(AppInfo, VersionAndBuildAreTextValuesReadOnEveryUse) {
    auto info = std::make_shared<FakeInfo>();
    const mac::AppInfo app(info);
    EXPECT_EQ(app.version(), "0");
    EXPECT_FALSE(app.build());

    info->values = {{"CFBundleShortVersionString", std::string("2.3.1")}, {"CFBundleVersion", std::string("+118")}};
    EXPECT_EQ(app.version(), "2.3.1");
    EXPECT_EQ(app.build(), 118);

    // A number where text belongs reads as missing.
    info->values = {{"CFBundleShortVersionString", std::int64_t{2}}, {"CFBundleVersion", std::int64_t{118}}};
    EXPECT_EQ(app.version(), "0");
    EXPECT_FALSE(app.build());
}

TEST(AppInfo, TheBuildGivesTheProjectVersionAndBuildNumber) {
    const mac::AppInfo app(std::make_shared<BuildInfoDictionary>());
    EXPECT_EQ(app.version(), BREVANTO_EXPECTED_VERSION);
    EXPECT_EQ(app.build(), mac::AppInfo::parseBuild(BREVANTO_EXPECTED_BUILD));
    // The comparison above would also hold if neither side parsed, so this line makes sure there
    // is a number at all.
    EXPECT_TRUE(app.build()) << "the build number is not a decimal integer";
}

}  // namespace
}  // namespace brevanto
