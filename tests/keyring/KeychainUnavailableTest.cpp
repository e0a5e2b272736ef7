// The Keychain store where no Secret Service can be reached: it fails closed.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <unistd.h>

#include <gtest/gtest.h>

#include "link/KeychainError.h"
#include "link/KeychainStore.h"
#include "link/PairedDeviceStore.h"
#include "link/PairedMacStore.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

// Runs before any test touches libsecret, so this executable can never reach the user's own
// session bus or keyring: the bus address points nowhere, and no display allows autolaunch.
// The file-backend variables would make the library's password API write an encrypted file
// instead; the store must not follow them.
// The folder itself is made only by the tests that use it (listing the tests makes none).
fs::path isolatedHome() {
    static const fs::path home =
        fs::temp_directory_path() / ("brevanto-keyring-closed-" + std::to_string(::getpid()));
    return home;
}

void makeIsolatedHome() {
    fs::remove_all(isolatedHome());
    fs::create_directories(isolatedHome());
}

const bool environmentReady = [] {
    const fs::path home = isolatedHome();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brevanto-no-bus", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("SECRET_BACKEND", "file", 1);
    ::setenv("SECRET_FILE_TEST_PATH", (home / "fallback.keyring").c_str(), 1);
    ::setenv("SECRET_FILE_TEST_PASSWORD", "test", 1);
    return true;
}();

class RemoveHome : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(isolatedHome(), ignored);
    }
};
[[maybe_unused]] ::testing::Environment* const removeHome = ::testing::AddGlobalTestEnvironment(new RemoveHome);

bool isEmptyDirectory(const fs::path& dir) {
    return fs::is_directory(dir) && fs::directory_iterator(dir) == fs::directory_iterator();
}

TEST(KeychainUnavailable, ReadsGiveNothingAndWritesThrowNotAvailable) {
    ASSERT_TRUE(environmentReady);
    makeIsolatedHome();
    KeychainStore store{std::string(PairedDeviceStore::defaultService)};
    EXPECT_EQ(store.service(), "com.zentrovia.brevanto.helper.devices");

    EXPECT_EQ(store.data("phone"), std::nullopt);
    EXPECT_TRUE(store.keys().empty());
    EXPECT_NO_THROW(store.remove("phone"));
    try {
        store.set(SecretStore::Bytes(32, 0xAB), "phone");
        FAIL() << "set did not throw";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), -25291);
        // The Secret Service's own reason, not the Keychain's advice to restart the computer.
        EXPECT_EQ(error.description(), "Keychain error -25291: Secret Service: Could not connect: No such file or directory");
    }
    // Nothing was written anywhere instead.
    EXPECT_TRUE(isEmptyDirectory(isolatedHome())) << isolatedHome();
}

TEST(KeychainUnavailable, PairedStoresFailClosed) {
    ASSERT_TRUE(environmentReady);
    makeIsolatedHome();
    PairedDeviceStore devices(std::make_shared<KeychainStore>(std::string(PairedDeviceStore::defaultService)));
    EXPECT_TRUE(devices.load().empty());
    EXPECT_THROW(devices.save({"phone", "Ann", SecretStore::Bytes(32, 1), 1.5}), KeychainError);
    EXPECT_NO_THROW(devices.remove("phone"));

    PairedMacStore mac(std::make_shared<KeychainStore>(std::string(PairedMacStore::defaultService)));
    EXPECT_EQ(mac.load(), std::nullopt);
    EXPECT_THROW(mac.save({"helper", "Mac", SecretStore::Bytes(32, 2)}), KeychainError);
    EXPECT_NO_THROW(mac.clear());
    EXPECT_TRUE(isEmptyDirectory(isolatedHome())) << isolatedHome();
}

}  // namespace
}  // namespace brevanto
