// The session bus named where the environment names none, so that no D-Bus library starts one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/Process.h"

using namespace brevanto;

// Each folder byte is copied or escaped on its own and "/bus" is appended. Comma and semicolon
// separate parts of a D-Bus address, so they turn into a percent sign and two lowercase hex
// digits, as space and equals do. Slash, underscore, hyphen, dot, star and backslash pass as they
// are. A two-byte letter gives two escapes: C3 A9 becomes %c3%a9.
TEST(SessionBus, TheRuntimeFoldersSocketIsNamedWithItsPathEscaped) {
    struct Case {
        std::string folder;
        std::string address;
    };
    const Case cases[] = {
        {"/run/user/1000", "unix:path=/run/user/1000/bus"},
        {"/tmp/a b,c=d;e", "unix:path=/tmp/a%20b%2cc%3dd%3be/bus"},
        {"/tmp/x_y-z.1*\\", "unix:path=/tmp/x_y-z.1*\\/bus"},
        {"/tmp/\xC3\xA9", "unix:path=/tmp/%c3%a9/bus"},
    };
    for (const auto& c : cases) EXPECT_EQ(sessionBusAddress(c.folder), c.address) << c.folder;
}

// Changes the environment: before any other thread of this test exists.
TEST(SessionBus, OnlyAMissingAddressIsFilledIn) {
    // Copied into a string, because the pointer from getenv may go stale once setenv or unsetenv
    // runs.
    const auto saved = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    // An empty optional unsets the variable, while an empty string sets it to nothing. The cases
    // need both states.
    const auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    };
    const auto address = saved("DBUS_SESSION_BUS_ADDRESS");
    const auto runtime = saved("XDG_RUNTIME_DIR");

    struct Case {
        std::optional<std::string> address;
        std::optional<std::string> runtime;
        std::string expected;
    };
    // Built from the real user id, so the expectation holds for whoever runs the test.
    const std::string own = "unix:path=/run/user/" + std::to_string(::getuid()) + "/bus";
    // An empty address counts as missing, and a relative runtime folder is passed over like an
    // absent one.
    const Case cases[] = {
        {std::string("unix:path=/somewhere/else"), std::string("/run/user/7"), "unix:path=/somewhere/else"},
        {std::nullopt, std::string("/run/user/7"), "unix:path=/run/user/7/bus"},
        {std::string(""), std::string("/run/user/7"), "unix:path=/run/user/7/bus"},
        {std::nullopt, std::nullopt, own},
        {std::nullopt, std::string("relative/run"), own},
    };
    for (const auto& c : cases) {
        restore("DBUS_SESSION_BUS_ADDRESS", c.address);
        restore("XDG_RUNTIME_DIR", c.runtime);
        pinSessionBus();
        EXPECT_EQ(saved("DBUS_SESSION_BUS_ADDRESS"), c.expected);
    }
    restore("DBUS_SESSION_BUS_ADDRESS", address);
    restore("XDG_RUNTIME_DIR", runtime);
}
