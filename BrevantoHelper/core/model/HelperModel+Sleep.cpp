// Sleep and wake: asleep on the first sleep report; awake again only 2 s after the last wake
// report with no sleep report in between, so a burst of reports settles on one state.
#include "core/model/HelperModel.h"
#include "core/log/Log.h"

namespace brevanto {

namespace {

constexpr Duration kWakeDelay = seconds(2.0);

}  // namespace

void HelperModel::sleep(const std::string& reason) {
    if (wakeTask != 0) {
        mainLoop()->cancel(wakeTask);
        wakeTask = 0;
    }
    if (asleep) return;
    asleep = true;
    stopMeter();
    updatePolling();
    log("[sleep] " + reason + ": meter stopped, polling paused");
}

void HelperModel::wake(const std::string& reason) {
    if (!asleep) return;
    if (wakeTask != 0) mainLoop()->cancel(wakeTask);
    std::weak_ptr<HelperModel> weak = weak_from_this();
    // A cancelled wake-up never runs; the checks below cover a wake-up that ran anyway.
    wakeTask = mainLoop()->postAfter(kWakeDelay, [weak, reason] {
        auto model = weak.lock();
        if (!model) return;
        model->wakeTask = 0;
        if (!model->asleep) return;
        model->asleep = false;
        model->updatePolling();
        model->updateMeter();
        log("[sleep] " + reason + ": awake, meter " + (model->meter->running() ? "on" : "off"));
    });
}

}  // namespace brevanto
