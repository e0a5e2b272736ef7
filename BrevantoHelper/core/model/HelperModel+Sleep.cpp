// Sleep and wake: asleep_ on the first sleep report; awake again only 2 s after the last wake
// report with no sleep report in between, so a burst of reports settles on one state.
#include "core/model/HelperModel.h"
#include "core/log/Log.h"

namespace brevanto {

namespace {

constexpr Duration kWakeDelay = seconds(2.0);

}  // namespace

void HelperModel::sleep(const std::string& reason) {
    if (wakeTask_ != 0) {
        mainLoop()->cancel(wakeTask_);
        wakeTask_ = 0;
    }
    if (asleep_) return;
    asleep_ = true;
    stopMeter();
    updatePolling();
    log("[sleep] " + reason + ": meter stopped, polling paused");
}

void HelperModel::wake(const std::string& reason) {
    if (!asleep_) return;
    if (wakeTask_ != 0) mainLoop()->cancel(wakeTask_);
    std::weak_ptr<HelperModel> weak = weak_from_this();
    // A cancelled wake-up never runs; the checks below cover a wake-up that ran anyway.
    wakeTask_ = mainLoop()->postAfter(kWakeDelay, [weak, reason] {
        auto model = weak.lock();
        if (!model) return;
        model->wakeTask_ = 0;
        if (!model->asleep_) return;
        model->asleep_ = false;
        model->updatePolling();
        model->updateMeter();
        log("[sleep] " + reason + ": awake, meter " + (model->meter_->running() ? "on" : "off"));
    });
}

}  // namespace brevanto
