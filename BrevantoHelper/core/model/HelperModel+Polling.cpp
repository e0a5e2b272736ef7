// The polling policy: the call monitor and the Mac switches poll fast only while someone looks
// (the panel is open, or a phone watches music, levels or windows) and the Mac is awake; the
// sound meter runs only while it is wanted and allowed.
#include "core/model/HelperModel.h"

namespace brevanto {

namespace {

constexpr double kCallActive = 1.0;
constexpr double kCallIdle = 10.0;
constexpr double kSwitchesActive = 3.0;
constexpr double kSwitchesIdle = 10.0;

}  // namespace

void HelperModel::updatePolling() {
    // A phone that is merely connected and watches nothing still gets every call and switch
    // change, at the idle pace: it costs an idle helper no fast polling.
    const bool watched = watchers_.any(Watchers::Kind::music) || watchers_.any(Watchers::Kind::levels) ||
                         watchers_.any(Watchers::Kind::windows);
    const bool active = (watched || *panelOpen) && !asleep_;

    // An unchanged interval leaves the timers alone: no restart, no extra read.
    const double callWanted = active ? kCallActive : kCallIdle;
    if (callWanted != call->interval()) {
        call->setInterval(callWanted);
        if (call->hasTimer()) {
            call->start();
            if (active) call->poll();
        }
    }

    const double switchesWanted = active ? kSwitchesActive : kSwitchesIdle;
    if (switchesWanted != switches->interval()) {
        switches->setInterval(switchesWanted);
        if (switches->hasTimer()) {
            switches->startPolling();
            // The read reports a change through onChange; its result is not needed here.
            if (active) switches->read({});
        }
    }
}

void HelperModel::stopMeter() {
    if (!meter->running()) return;
    meter->setRunning(false);
    meter->stop();
    if (meter->log) meter->log("[meter] stopped");
}

void HelperModel::updateMeter() {
    if (*levelMeterOn && watchers_.any(Watchers::Kind::levels) && !asleep_) {
        meter->start();  // does nothing while it runs
    } else {
        stopMeter();
    }
}

}  // namespace brevanto
