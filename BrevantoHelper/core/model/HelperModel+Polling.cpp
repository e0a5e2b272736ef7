// The polling policy: the call monitor and the Mac switches poll fast only while someone looks
// and the Mac is awake; the sound meter runs only while it is wanted and allowed.
#include "core/model/HelperModel.h"

namespace brevanto {

namespace {

constexpr double kCallActive = 1.0;
constexpr double kCallIdle = 10.0;
constexpr double kSwitchesActive = 3.0;
constexpr double kSwitchesIdle = 10.0;

}  // namespace

void HelperModel::updatePolling() {
    const bool active = (!connected->empty() || *panelOpen) && !asleep_;

    // An unchanged interval leaves the timers alone: no restart, no extra read.
    const double callWanted = active ? kCallActive : kCallIdle;
    if (callWanted != call_->interval()) {
        call_->setInterval(callWanted);
        if (call_->hasTimer()) {
            call_->start();
            if (active) call_->poll();
        }
    }

    const double switchesWanted = active ? kSwitchesActive : kSwitchesIdle;
    if (switchesWanted != switches_->interval()) {
        switches_->setInterval(switchesWanted);
        if (switches_->hasTimer()) {
            switches_->startPolling();
            // The read reports a change through onChange; its result is not needed here.
            if (active) switches_->read({});
        }
    }
}

void HelperModel::stopMeter() {
    if (!meter_->running()) return;
    meter_->setRunning(false);
    meter_->stop();
    if (meter_->log) meter_->log("[meter] stopped");
}

void HelperModel::updateMeter() {
    if (*levelMeterOn && watchers_.any(Watchers::Kind::levels) && !asleep_) {
        meter_->start();  // does nothing while it runs
    } else {
        stopMeter();
    }
}

}  // namespace brevanto
