#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/app/TermSignal.h"
#include "runtime/SerialQueue.h"

namespace brevanto {
namespace {

using namespace std::chrono_literals;

// A real signal becomes one job on the main loop's thread, outside the signal handler.
TEST(TermSignal, ASignalRunsTheHandlerAsAMainLoopJob) {
    struct sigaction before {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &before), 0);

    auto loop = ThreadLoop::create("main");
    std::promise<bool> ran;
    auto source = TermSignal::install(SIGUSR2, loop, [&ran, loop] {
        ran.set_value(loop->isMainThread());
        loop->quit();
    });
    std::thread runner([loop] { loop->run(); });

    ASSERT_EQ(::raise(SIGUSR2), 0);
    auto result = ran.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    runner.join();

    // Gone, it leaves the signal as it found it.
    source.reset();
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    ::sigaction(SIGUSR2, &before, nullptr);
}

TEST(TermSignal, AnInvalidSignalIsRefused) {
    auto loop = ThreadLoop::create("main");
    EXPECT_THROW(TermSignal::install(0, loop, [] {}), std::system_error);
}

}  // namespace
}  // namespace brevanto
