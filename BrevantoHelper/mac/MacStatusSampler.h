#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/ports/MacStatusSampler.h"
#include "platform/SystemStatusSource.h"
#include "runtime/Executor.h"

namespace brevanto::mac {

// The Mac's status for phones. Instant readings come fresh with every read(); processor load
// and network rates need two samples, so a read() starts sampling every 2 s on the main loop,
// and the first tick 20 s after the last read() stops it and forgets every sampled value.
// Main loop only. Create it with make(): the timer holds it weakly.
class MacStatusSampler final : public brevanto::MacStatusSampler,
                               public std::enable_shared_from_this<MacStatusSampler> {
public:
    static constexpr double kPeriod = 2.0;
    static constexpr double kIdleStop = 20.0;
    // Rates are never divided by less than this, so two close samples cannot inflate them.
    static constexpr double kMinElapsed = 0.5;

    struct CpuTicks {
        std::uint64_t busy = 0;
        std::uint64_t total = 0;
    };
    // The byte counters of one interface, told apart by name and index: an interface that
    // is re-created under the same name starts its counters again.
    using InterfaceKey = std::pair<std::string, int>;
    struct Counters {
        std::uint32_t in = 0;
        std::uint32_t out = 0;
    };
    struct NetBytes {
        std::map<InterfaceKey, Counters> counters;
        TimePoint at;
    };

    static std::shared_ptr<MacStatusSampler> make(MainLoopPtr mainLoop, std::shared_ptr<const SystemStatusSource> source);
    MacStatusSampler(MainLoopPtr mainLoop, std::shared_ptr<const SystemStatusSource> source);
    ~MacStatusSampler() override;

    MacStatus read() override;
    // One sample: updates the baselines and, from the second sample on, the rates.
    void sample();
    // The timer's work: a sample while phones keep asking, otherwise back to idle.
    void tick();
    static void timerFired(const std::weak_ptr<MacStatusSampler>& sampler);

    TimerID timer = 0;  // 0 while idle
    TimePoint lastAsked = TimePoint::min();
    std::optional<CpuTicks> cpuTicks;
    std::optional<NetBytes> netBytes;
    std::optional<double> cpu;
    std::optional<double> netIn;
    std::optional<double> netOut;

private:
    void sampleProcessor();
    void sampleNetwork();

    MainLoopPtr mainLoop_;
    std::shared_ptr<const SystemStatusSource> source_;
};

}  // namespace brevanto::mac
