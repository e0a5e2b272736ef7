#include "mac/MacStatusSampler.h"

#include <algorithm>

#include "mac/MacStatusReader.h"

namespace brevanto::mac {

std::shared_ptr<MacStatusSampler> MacStatusSampler::make(MainLoopPtr mainLoop,
                                                         std::shared_ptr<const SystemStatusSource> source) {
    return std::make_shared<MacStatusSampler>(std::move(mainLoop), std::move(source));
}

MacStatusSampler::MacStatusSampler(MainLoopPtr mainLoop, std::shared_ptr<const SystemStatusSource> source)
    : mainLoop_(std::move(mainLoop)), source_(std::move(source)) {}

MacStatusSampler::~MacStatusSampler() {
    if (timer != 0) mainLoop_->cancel(timer);
}

MacStatus MacStatusSampler::read() {
    lastAsked = mainLoop_->now();
    if (timer == 0) {
        sample();
        timer = mainLoop_->every(seconds(kPeriod), [weak = weak_from_this()] { timerFired(weak); });
    }
    MacStatus status = MacStatusReader::readStatic(*source_);
    status.cpu = cpu;
    status.netIn = netIn;
    status.netOut = netOut;
    return status;
}

void MacStatusSampler::timerFired(const std::weak_ptr<MacStatusSampler>& sampler) {
    if (auto self = sampler.lock()) self->tick();
}

void MacStatusSampler::tick() {
    if (mainLoop_->now() < lastAsked + seconds(kIdleStop)) {
        sample();
        return;
    }
    mainLoop_->cancel(timer);
    timer = 0;
    cpuTicks.reset();
    netBytes.reset();
    cpu.reset();
    netIn.reset();
    netOut.reset();
}

void MacStatusSampler::sample() {
    sampleProcessor();
    sampleNetwork();
}

void MacStatusSampler::sampleProcessor() {
    // A failed read keeps the previous load and baseline.
    const auto ticks = source_->processorTicks();
    if (!ticks) return;
    const CpuTicks now{ticks->user + ticks->system + ticks->nice, ticks->user + ticks->system + ticks->nice + ticks->idle};
    // Counters that went backwards give no load; idle time that went backwards (Linux's
    // iowait can) must not push the load past 1.
    if (cpuTicks && now.total > cpuTicks->total && now.busy >= cpuTicks->busy) {
        const double load =
            static_cast<double>(now.busy - cpuTicks->busy) / static_cast<double>(now.total - cpuTicks->total);
        cpu = std::min(load, 1.0);
    }
    cpuTicks = now;
}

void MacStatusSampler::sampleNetwork() {
    // A failed listing is skipped like a failed processor read: counting it as zero bytes
    // would make the next listing look like a burst of gigabytes.
    const auto entries = source_->interfaces();
    if (!entries) return;
    std::map<InterfaceKey, Counters> counters;
    for (const auto& entry : *entries) {
        if (entry.family != kLinkLayerFamily || entry.loopback || !entry.hasData) continue;
        auto& sum = counters[{entry.name, entry.index}];
        sum.in = static_cast<std::uint32_t>(sum.in + entry.receivedBytes);
        sum.out = static_cast<std::uint32_t>(sum.out + entry.sentBytes);
    }

    const TimePoint now = mainLoop_->now();
    if (netBytes) {
        // Differences on 32-bit counters, modulo 2^32, and only for interfaces present in
        // both samples: one that came or went has no difference to give.
        std::uint64_t in = 0;
        std::uint64_t out = 0;
        for (const auto& [key, current] : counters) {
            const auto previous = netBytes->counters.find(key);
            if (previous == netBytes->counters.end()) continue;
            in += static_cast<std::uint32_t>(current.in - previous->second.in);
            out += static_cast<std::uint32_t>(current.out - previous->second.out);
        }
        const double elapsed = std::max(kMinElapsed, toSeconds(now - netBytes->at));
        netIn = static_cast<double>(in) / elapsed;
        netOut = static_cast<double>(out) / elapsed;
    }
    netBytes = NetBytes{std::move(counters), now};
}

}  // namespace brevanto::mac
