#pragma once

#include <QImage>
#include <QSize>
#include <functional>
#include <optional>

#include "panel/DeepBackdrop.h"
#include "runtime/Executor.h"

namespace brevanto {

// The open panel's background: the lamp of one mood, redrawn 10 times a second while it runs,
// on the main loop's clock. Under reduce motion it draws one still frame (time 0) and keeps
// it; nothing ticks.
class LavaBackdrop {
public:
    // The blobs are soft and slow (periods of 10 s and more, a few points a frame at this
    // rate), so 10 frames a second look as smooth as 30 and each frame repaints the whole
    // panel on a software-rendered desktop.
    static constexpr Duration kFrame = std::chrono::milliseconds(100);

    LavaBackdrop(MainLoopPtr loop, DeepBackdrop::Mood mood, std::function<bool()> reduceMotion);
    ~LavaBackdrop();
    LavaBackdrop(const LavaBackdrop&) = delete;
    LavaBackdrop& operator=(const LavaBackdrop&) = delete;

    // Starts the frame timer, which calls `redraw` on every frame; stop() ends it.
    void start(std::function<void()> redraw);
    void stop();
    bool running() const { return timer_ != 0; }

    // The lamp's time now.
    double time() const;
    // The frame for a view of `size` points now, drawn at that many pixels.
    const QImage& frame(QSize size);
    const LavaLampSpec& lamp() const { return lamp_; }

private:
    MainLoopPtr loop_;
    LavaLampSpec lamp_;
    std::function<bool()> reduceMotion_;
    TimerID timer_ = 0;
    QImage cached_;
    std::optional<double> cachedTime_;
};

}  // namespace brevanto
