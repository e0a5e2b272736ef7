#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports/AppInfo.h"
#include "runtime/Executor.h"

namespace brevanto {

class UserDefaults;

// One update on the feed.
struct UpdateItem {
    std::string displayVersion;  // the version as shown to users
};

struct UpdateState {
    bool userInitiated = false;
};

// What the updater framework asks and tells about checks. Called on the main loop only.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual bool supportsGentleScheduledUpdateReminders() const = 0;
    virtual void didNotFindUpdate() = 0;
    virtual void didAbort(const std::string& error) = 0;
    virtual void willInstallUpdate(const UpdateItem& item) = 0;
};

// What the framework's own update window asks and tells. Called on the main loop only.
class UserDriverDelegate {
public:
    virtual ~UserDriverDelegate() = default;
    // Whether the framework's window should show an update a scheduled check found.
    virtual bool shouldHandleShowingScheduledUpdate(const UpdateItem& item, bool immediateFocus) = 0;
    // `handleShowingUpdate`: the framework shows it in its own window.
    virtual void willHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& item,
                                         const UpdateState& state) = 0;
    virtual void willFinishUpdateSession() = 0;
};

// The updater framework's controller, made without starting: nothing is checked before start().
// It keeps the automatic-check setting itself.
class UpdaterFramework {
public:
    virtual ~UpdaterFramework() = default;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    // Scheduled checks begin.
    virtual void start() = 0;
    // The user-initiated check: the framework shows its own window with the outcome.
    virtual void checkForUpdates() = 0;
};

using UpdaterFrameworkFactory = std::function<std::unique_ptr<UpdaterFramework>(
    std::weak_ptr<UpdaterDelegate> updaterDelegate, std::weak_ptr<UserDriverDelegate> userDriverDelegate)>;

// The object the framework calls back: logs its events and tells the model which update to
// announce. An update a scheduled check finds is announced in the panel, not in a window.
class HelperUpdater final : public UpdaterDelegate,
                            public UserDriverDelegate,
                            public std::enable_shared_from_this<HelperUpdater> {
public:
    // Makes the framework's controller, not started, with this object as both its delegates.
    static std::shared_ptr<HelperUpdater> make(MainLoopPtr mainLoop, std::shared_ptr<AppInfo> appInfo,
                                               const UpdaterFrameworkFactory& makeController);

    HelperUpdater(MainLoopPtr mainLoop, std::shared_ptr<AppInfo> appInfo);

    // The version of an update that is available, or none when none is (any more).
    std::function<void(const std::optional<std::string>&)> onAvailable;

    UpdaterFramework& controller() const;

    bool supportsGentleScheduledUpdateReminders() const override;
    void didNotFindUpdate() override;
    void didAbort(const std::string& error) override;
    void willInstallUpdate(const UpdateItem& item) override;
    bool shouldHandleShowingScheduledUpdate(const UpdateItem& item, bool immediateFocus) override;
    void willHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& item, const UpdateState& state) override;
    void willFinishUpdateSession() override;

private:
    void onMainLoop() const;
    void tell(const std::optional<std::string>& version);

    MainLoopPtr mainLoop_;
    std::shared_ptr<AppInfo> appInfo_;
    std::unique_ptr<UpdaterFramework> controller_;
};

// The updater framework on this platform: simulated in-process. It answers from a feed that
// the owner supplies (none: always up to date), keeps the automatic-check setting under its
// own key, and runs the scheduled and user-initiated paths as the real framework would. It
// never downloads or runs anything: a real updater must check the update's signature before
// it installs.
class SimulatedUpdater final : public UpdaterFramework {
public:
    struct FeedAnswer {
        std::optional<UpdateItem> update;  // newer than the running helper
        std::optional<std::string> error;  // the check failed
    };
    using Feed = std::function<FeedAnswer()>;

    // The framework's own key for its automatic-check setting; absent means on.
    static constexpr std::string_view automaticChecksKey = "updater.automaticChecks";

    SimulatedUpdater(MainLoopPtr mainLoop, std::shared_ptr<UserDefaults> defaults,
                     std::weak_ptr<UpdaterDelegate> updaterDelegate,
                     std::weak_ptr<UserDriverDelegate> userDriverDelegate, Feed feed = {},
                     Duration checkInterval = std::chrono::hours(24));
    ~SimulatedUpdater() override;

    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool on) override;
    void start() override;
    void checkForUpdates() override;

    // What the schedule does when a check is due; runs as a main-loop job.
    void runScheduledCheck();
    // The user closes the framework's update window, or the panel's update is dealt with: the
    // update session ends.
    void endSession();
    // Whether the framework's own update window is on show.
    bool showsWindow() const { return windowShown_; }
    bool started() const { return started_; }

private:
    void arm();
    void check(bool userInitiated);

    MainLoopPtr mainLoop_;
    std::shared_ptr<UserDefaults> defaults_;
    std::weak_ptr<UpdaterDelegate> updaterDelegate_;
    std::weak_ptr<UserDriverDelegate> userDriverDelegate_;
    Feed feed_;
    Duration checkInterval_;
    bool started_ = false;
    bool sessionOpen_ = false;
    bool windowShown_ = false;
    TimerID timer_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace brevanto
