/*
 * Ties a mood's lamp to the main loop: the timer only asks for redraws, while frame() renders on
 * demand from wall time and keeps the last image.
 */
#include "panel/LavaBackdrop.h"

#include "panel/LavaRenderer.h"

namespace brevanto {

LavaBackdrop::LavaBackdrop(MainLoopPtr loop, DeepBackdrop::Mood mood, std::function<bool()> reduceMotion)
    : loop_(std::move(loop)), lamp_(DeepBackdrop::lamp(mood)), reduceMotion_(std::move(reduceMotion)) {}

LavaBackdrop::~LavaBackdrop() { stop(); }

void LavaBackdrop::start(std::function<void()> redraw) {
    stop();
    // A still picture needs no clock.
    if (reduceMotion_ && reduceMotion_()) return;
    timer_ = loop_->every(kFrame, std::move(redraw));
}

void LavaBackdrop::stop() {
    // The id is zeroed before cancel runs, so a repeated stop() does nothing.
    if (timer_ != 0) loop_->cancel(std::exchange(timer_, 0));
}

double LavaBackdrop::time() const {
    const bool still = reduceMotion_ && reduceMotion_();
    return LavaLamp::time(toReferenceSeconds(loop_->wallNow()), still);
}

const QImage& LavaBackdrop::frame(QSize size) {
    const double t = time();
    // Under reduce motion t stays 0, so only a new size renders again.
    if (!cachedTime_ || *cachedTime_ != t || cached_.size() != size) {
        cached_ = LavaRenderer::render(lamp_, t, size);
        cachedTime_ = t;
    }
    return cached_;
}

}  // namespace brevanto
