#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/ports/SleepSource.h"

namespace brevanto {

// Sleep and wake as logind announces them: PrepareForSleep(true) on the system bus is the
// machine going to sleep, PrepareForSleep(false) its waking. The screens' own sleep has no
// signal here. Without a bus (or without logind's signal) nothing is ever reported, and
// nothing is logged: a machine without logind simply never sleeps as far as the helper knows.
class LogindSleepSource final : public SleepSource {
public:
    // The system bus; a non-empty `address` names another bus (a private one in tests).
    explicit LogindSleepSource(std::string address = {});
    ~LogindSleepSource() override;
    LogindSleepSource(const LogindSleepSource&) = delete;
    LogindSleepSource& operator=(const LogindSleepSource&) = delete;

    // The first call connects and subscribes; handlers are called on the source's own thread.
    void observe(std::function<void(const std::string& name)> handler) override;
    // Whether the subscription is in place (a bus was found and accepted the match).
    bool listening() const;

    struct State;  // the bus, its thread and the handlers

private:
    std::string address_;
    std::unique_ptr<State> state_;
};

}  // namespace brevanto
