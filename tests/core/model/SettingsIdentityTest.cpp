// The helper's identity lives in its settings file: losing that file must never go unsaid.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ModelFakes.h"
#include "ScratchFolder.h"
#include "core/settings/UserDefaultsFile.h"

namespace brevanto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SettingsIdentityTest : public ::testing::Test {
protected:
    std::shared_ptr<HelperModel> modelOver(const std::filesystem::path& settings) {
        auto env = fakes.environment();
        env.defaults = std::make_shared<UserDefaultsFile>(settings);
        return std::make_shared<HelperModel>(std::move(env));
    }

    Fakes fakes;
    LogCapture logs{fakes.recorder};
    test::ScratchFolder scratch;
};

TEST_F(SettingsIdentityTest, ACorruptFileIsSetAsideAndTheNewIdentitySaysSo) {
    const auto file = scratch / "defaults.json";
    test::writeFile(file, R"({"helperID": "OLD-ID", )");

    const std::string first = modelOver(file)->helperID();
    EXPECT_NE(first, "OLD-ID");
    EXPECT_THAT(logs.lines(),
                ElementsAre("[settings] " + file.string() + " is not a settings file; kept as " + file.string() +
                                ".corrupt, starting with fresh settings",
                            "[settings] new helper id " + first +
                                ": the earlier settings could not be read, so phones paired before must pair again"));

    // The new identity was kept: the next start is the same helper and says nothing.
    fakes.recorder->clear();
    EXPECT_EQ(modelOver(file)->helperID(), first);
    EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(SettingsIdentityTest, ASettingsFileThatCannotBeWrittenIsLoggedAndTheIdentityHoldsForTheRun) {
    auto env = fakes.environment();
    auto defaults = std::make_shared<UserDefaultsFile>("/proc/self/brevanto-defaults.json");
    env.defaults = defaults;
    auto model = std::make_shared<HelperModel>(std::move(env));

    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[settings] could not save /proc/self/brevanto-defaults.json: ", 0), 0u) << lines[0];
    // Everything that asks for the identity during this run gets the same one.
    EXPECT_EQ(defaults->string(DefaultsKey::helperID), model->helperID());
    model->setCoverLookup(false);
    EXPECT_EQ(defaults->string(DefaultsKey::helperID), model->helperID());
}

TEST_F(SettingsIdentityTest, AFirstStartMakesItsIdentityQuietly) {
    const std::string made = modelOver(scratch / "defaults.json")->helperID();
    EXPECT_FALSE(made.empty());
    EXPECT_THAT(logs.lines(), IsEmpty());
}

// The listeners' ports are kept like the identity, so that an address given to a tool holds
// from one start to the next.
TEST_F(SettingsIdentityTest, TheListenersPortsAreKeptAndOfferedToTheNextStart) {
    const auto file = scratch / "defaults.json";
    auto first = modelOver(file);
    first->start();
    ASSERT_TRUE(fakes.server);
    EXPECT_EQ(fakes.server->config.pairingPort, 0) << "nothing kept yet: any port";
    EXPECT_EQ(fakes.server->config.controlPort, 0);
    fakes.server->onListening(true, 50124);
    fakes.server->onListening(false, 50123);
    fakes.loop->runUntilIdle();
    first.reset();

    auto second = modelOver(file);
    second->start();
    EXPECT_EQ(fakes.server->config.pairingPort, 50124);
    EXPECT_EQ(fakes.server->config.controlPort, 50123);

    // Whatever else stands under the keys is no port: any port then.
    const UserDefaults::Value notPorts[] = {std::string("50123"), std::int64_t(0), std::int64_t(70000),
                                            std::int64_t(-1), 50123.5, true};
    for (const auto& value : notPorts) {
        UserDefaultsFile(file).setValue(DefaultsKey::controlPort, value);
        auto model = modelOver(file);
        model->start();
        EXPECT_EQ(fakes.server->config.controlPort, 0) << value.index();
        EXPECT_EQ(fakes.server->config.pairingPort, 50124);
    }
}

}  // namespace
}  // namespace brevanto::testing
