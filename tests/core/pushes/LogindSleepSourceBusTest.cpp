// The logind sleep source on a private bus, with a stand-in logind that owns logind's name.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/LogindSleepSource.h"

namespace brevanto {
namespace {

// The test puts three clients on one bus: the source under test, a connection holding logind's
// name and a connection without it. Signals are sent from the test thread; the source's callback
// passes the name to Reports, which stores it under a lock and wakes the waiting test. Signals to
// be ignored go out before the genuine pair, so one wrongly accepted would spoil the start of the
// list.
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";

// Returns null on failure; on success the caller owns the connection and must end it with
// sd_bus_flush_close_unref.
sd_bus* connectTo(const char* address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return bus;
}

// Returns once the bus daemon has handled everything `bus` sent before.
void roundTrip(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The daemon takes one connection's messages in order, so its reply to GetId proves the
    // earlier ones were handled.
    ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                 &error, &reply, ""),
              0);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
}

class Reports {
public:
    void add(const std::string& name) {
        std::lock_guard guard(lock_);
        names_.push_back(name);
        changed_.notify_all();
    }
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock guard(lock_);
        // The predicate covers reports that came before the wait; after 20 s the shorter list is
        // returned, so the comparison fails instead of hanging.
        changed_.wait_for(guard, std::chrono::seconds(20), [&] { return names_.size() >= count; });
        return names_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
};

TEST(LogindSleepSourceBus, PrepareForSleepFromLogindBecomesSleepAndWake) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) GTEST_SKIP() << "no private bus";

    sd_bus* logind = connectTo(address);
    sd_bus* impostor = connectTo(address);
    ASSERT_NE(logind, nullptr);
    ASSERT_NE(impostor, nullptr);
    ASSERT_GE(sd_bus_request_name(logind, "org.freedesktop.login1", 0), 0);

    // Declared outside the block so that it outlives the source, whose callback writes to it.
    Reports reports;
    {
        LogindSleepSource source(address);
        source.observe([&](const std::string& name) { reports.add(name); });
        ASSERT_TRUE(source.listening());

        // Anyone else's signal of the same name is not logind's and counts for nothing.
        ASSERT_GE(sd_bus_emit_signal(impostor, kPath, kInterface, "PrepareForSleep", "b", 1), 0);
        // Order holds only within one connection, so this settles the impostor's signal before
        // logind sends its own.
        roundTrip(impostor);
        // Nor does one with another signature.
        ASSERT_GE(sd_bus_emit_signal(logind, kPath, kInterface, "PrepareForSleep", "s", "yes"), 0);

        ASSERT_GE(sd_bus_emit_signal(logind, kPath, kInterface, "PrepareForSleep", "b", 1), 0);
        ASSERT_GE(sd_bus_emit_signal(logind, kPath, kInterface, "PrepareForSleep", "b", 0), 0);
        ASSERT_GE(sd_bus_flush(logind), 0);
        EXPECT_EQ(reports.waitFor(2),
                  (std::vector<std::string>{SleepSource::willSleep, SleepSource::didWake}));
        roundTrip(logind);
    }  // the source stops its thread here

    sd_bus_flush_close_unref(impostor);
    sd_bus_flush_close_unref(logind);
}

}  // namespace
}  // namespace brevanto
