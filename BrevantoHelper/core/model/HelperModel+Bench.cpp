// The bench: how long the players' scripts take, and how much that work delays the main loop.
#include <algorithm>
#include <chrono>

#include "support/DecimalText.h"
#include "core/model/HelperModel.h"
#include "core/log/Log.h"

namespace brevanto {

namespace {

constexpr auto kProbeInterval = std::chrono::milliseconds(5);

// Shared by one bench and its probe, both on the main loop.
struct Ticker {
    bool running = true;
    double worst = 0;  // milliseconds
    bool ended = false;
    std::function<void()> onEnd;
};

double milliseconds(Duration elapsed) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    return static_cast<double>(nanos / 1'000'000'000) * 1000.0 + static_cast<double>(nanos % 1'000'000'000) / 1e6;
}

// One cycle: ask to come back in 5 ms and keep how much later than that the loop came back.
// A chain of one-shot jobs, not a repeating timer, so a late cycle is measured, not skipped.
void probe(MainLoopPtr loop, std::shared_ptr<Ticker> ticker) {
    if (!ticker->running) {
        ticker->ended = true;
        if (auto onEnd = std::exchange(ticker->onEnd, nullptr)) onEnd();
        return;
    }
    const TimePoint start = loop->now();
    loop->postAfter(kProbeInterval, [loop, ticker, start] {
        const double extra = milliseconds(loop->now() - start) - 5.0;
        ticker->worst = std::max(ticker->worst, extra);
        probe(loop, ticker);
    });
}

std::string benchReport(const std::string& scriptsText, double worst, std::vector<double> readTimes) {
    std::sort(readTimes.begin(), readTimes.end());
    std::string report = scriptsText;
    report += "\n  main thread: longest extra wait during the bench " + oneDecimal(worst) + " ms";
    if (!readTimes.empty()) {
        report += "\n  reads since start: " + std::to_string(readTimes.size()) + ", median " +
                  oneDecimal(readTimes[readTimes.size() / 2]) + " ms, max " + oneDecimal(readTimes.back()) + " ms";
    }
    return report;
}

}  // namespace

void HelperModel::bench(Player player, std::function<void(std::string report)> done) {
    const MainLoopPtr loop = mainLoop();
    auto ticker = std::make_shared<Ticker>();
    loop->post([loop, ticker] { probe(loop, ticker); });

    auto self = shared_from_this();
    nowPlaying_->scripts()->bench(player, [self, ticker, done = std::move(done)](std::string scriptsText) {
        ticker->running = false;
        auto finish = [self, ticker, done, scriptsText = std::move(scriptsText)] {
            const std::string report = benchReport(scriptsText, ticker->worst, self->nowPlaying_->readTimes());
            std::size_t from = 0;
            while (from <= report.size()) {
                const auto to = std::min(report.find('\n', from), report.size());
                if (to > from) log("[bench] " + report.substr(from, to - from));
                from = to + 1;
            }
            done(report);
        };
        // The probe ends within one cycle; the report waits for its last measurement.
        if (ticker->ended) {
            finish();
        } else {
            ticker->onEnd = std::move(finish);
        }
    });
}

}  // namespace brevanto
