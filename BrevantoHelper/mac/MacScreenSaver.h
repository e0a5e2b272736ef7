#pragma once

#include "platform/PlatformBundle.h"
#include "platform/ScreenSaver.h"

namespace brevanto::mac {

// The Mac's screen saver: its engine application, found, opened and quit by bundle id, and its
// idle time, the per-host preference "idleTime" of its domain.
class MacScreenSaver final : public ScreenSaver {
public:
    static constexpr const char* engine = "com.apple.ScreenSaver.Engine";
    static constexpr const char* domain = "com.apple.screensaver";

    // Needs the platform's apps, app catalog and preferences.
    explicit MacScreenSaver(PlatformPtr platform) : platform_(std::move(platform)) {}

    bool running() override;
    void start(Started done) override;
    void end() override;
    std::optional<std::int64_t> idleTime() override;
    bool setIdleTime(std::int64_t seconds) override;

private:
    PlatformPtr platform_;
};

}  // namespace brevanto::mac
