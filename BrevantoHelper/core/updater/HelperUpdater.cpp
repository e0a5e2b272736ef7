/*
 * Runs update checks and turns their outcome into log lines and onAvailable calls. A check,
 * whether from the repeating timer or a user's request, asks the feed once and reports to the two
 * delegates; a found update also opens a session that lasts until endSession(). HelperUpdater is
 * both delegates and owns the controller, which gets only weak pointers back, so the two do not
 * keep each other alive. No lock guards the state: the callbacks assert that they run on the main
 * loop.
 */
#include "core/updater/HelperUpdater.h"

#include <cassert>

#include "core/log/Log.h"
#include "link/LogSafe.h"
#include "core/settings/UserDefaults.h"

namespace brevanto {

// --- HelperUpdater ---

std::shared_ptr<HelperUpdater> HelperUpdater::make(MainLoopPtr mainLoop, std::shared_ptr<AppInfo> appInfo,
                                                   const UpdaterFrameworkFactory& makeController) {
    auto hook = std::make_shared<HelperUpdater>(std::move(mainLoop), std::move(appInfo));
    // The hook has to be in a shared_ptr before this call, since the controller takes weak
    // pointers to it; a constructor could not hand them out yet.
    hook->controller_ = makeController(hook, hook);
    assert(hook->controller_ && "the updater framework always makes its controller");
    return hook;
}

HelperUpdater::HelperUpdater(MainLoopPtr mainLoop, std::shared_ptr<AppInfo> appInfo)
    : mainLoop_(std::move(mainLoop)), appInfo_(std::move(appInfo)) {}

UpdaterFramework& HelperUpdater::controller() const {
    assert(controller_);
    return *controller_;
}

void HelperUpdater::onMainLoop() const {
    assert(mainLoop_->isCurrent() && "the updater framework calls back on the main loop only");
}

void HelperUpdater::tell(const std::optional<std::string>& version) {
    if (onAvailable) onAvailable(version);
}

bool HelperUpdater::supportsGentleScheduledUpdateReminders() const { return true; }

bool HelperUpdater::shouldHandleShowingScheduledUpdate(const UpdateItem&, bool) {
    onMainLoop();
    return false;  // the panel announces it
}

void HelperUpdater::willHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& item, const UpdateState&) {
    onMainLoop();
    log("[update] " + logSafe(item.displayVersion) + " available" +
        (handleShowingUpdate ? ", shown by the updater" : ", shown in the menu"));
    tell(item.displayVersion);
}

void HelperUpdater::willFinishUpdateSession() {
    onMainLoop();
    tell(std::nullopt);
}

void HelperUpdater::didNotFindUpdate() {
    onMainLoop();
    const auto build = appInfo_->build();
    log("[update] up to date (" + appInfo_->version() + ", build " + (build ? std::to_string(*build) : "-") + ")");
    tell(std::nullopt);
}

// Leaves onAvailable alone: a failed check does not show that an update announced earlier is gone.
void HelperUpdater::didAbort(const std::string& error) {
    onMainLoop();
    log("[update] check ended: " + logSafe(error));
}

void HelperUpdater::willInstallUpdate(const UpdateItem& item) {
    onMainLoop();
    log("[update] installing " + logSafe(item.displayVersion) + ", the meter stops first");
}

// --- SimulatedUpdater ---

SimulatedUpdater::SimulatedUpdater(MainLoopPtr mainLoop, std::shared_ptr<UserDefaults> defaults,
                                   std::weak_ptr<UpdaterDelegate> updaterDelegate,
                                   std::weak_ptr<UserDriverDelegate> userDriverDelegate, Feed feed,
                                   Duration checkInterval)
    : mainLoop_(std::move(mainLoop)),
      defaults_(std::move(defaults)),
      updaterDelegate_(std::move(updaterDelegate)),
      userDriverDelegate_(std::move(userDriverDelegate)),
      feed_(std::move(feed)),
      checkInterval_(checkInterval) {}

SimulatedUpdater::~SimulatedUpdater() {
    if (timer_ != 0) mainLoop_->cancel(timer_);
}

bool SimulatedUpdater::automaticallyChecksForUpdates() const {
    return defaults_->boolean(automaticChecksKey).value_or(true);
}

void SimulatedUpdater::setAutomaticallyChecksForUpdates(bool on) {
    defaults_->set(automaticChecksKey, on);
    // Before start() only the stored setting changes; start() reads it later through arm().
    if (started_) arm();
}

void SimulatedUpdater::start() {
    if (started_) return;
    started_ = true;
    arm();
}

// The schedule follows the setting: one repeating timer while automatic checks are on.
void SimulatedUpdater::arm() {
    const bool on = automaticallyChecksForUpdates();
    // Timer 0 means none is running. Setting the same value twice therefore changes nothing, and a
    // running timer keeps its place in the interval.
    if (on && timer_ == 0) {
        std::weak_ptr<int> alive = alive_;
        timer_ = mainLoop_->every(checkInterval_, [this, alive] {
            if (alive.lock()) runScheduledCheck();
        });
    } else if (!on && timer_ != 0) {
        mainLoop_->cancel(timer_);
        // Without this reset the next switch-on would take the cancelled timer for a running one
        // and schedule nothing.
        timer_ = 0;
    }
}

void SimulatedUpdater::checkForUpdates() {
    // The real framework checks asynchronously; so does the simulation.
    std::weak_ptr<int> alive = alive_;
    // The job holds alive_ weakly, and alive_ expires with this object, so a job still queued at
    // destruction does nothing rather than use a dangling `this`.
    mainLoop_->post([this, alive] {
        if (alive.lock()) check(true);
    });
}

void SimulatedUpdater::runScheduledCheck() {
    // A session under way (an update shown or announced) is not interrupted by the schedule.
    if (sessionOpen_) return;
    check(false);
}

void SimulatedUpdater::check(bool userInitiated) {
    auto updater = updaterDelegate_.lock();
    auto driver = userDriverDelegate_.lock();
    if (!updater || !driver) return;

    // Without a feed the answer is empty and ends in didNotFindUpdate(). An error outranks an
    // update when both are set.
    const FeedAnswer answer = feed_ ? feed_() : FeedAnswer{};
    if (answer.error) {
        updater->didAbort(*answer.error);
        return;
    }
    if (!answer.update) {
        updater->didNotFindUpdate();
        return;
    }

    // With HelperUpdater as delegate, a scheduled check ends with false here and the menu
    // announces the update; a user's check skips the question and stays true.
    bool showsItself = true;
    if (!userInitiated && updater->supportsGentleScheduledUpdateReminders()) {
        showsItself = driver->shouldHandleShowingScheduledUpdate(*answer.update, false);
    }
    // Set before the callback, so that an endSession() called from within it finds the session
    // open.
    sessionOpen_ = true;
    windowShown_ = showsItself;
    driver->willHandleShowingUpdate(showsItself, *answer.update, UpdateState{userInitiated});
}

void SimulatedUpdater::endSession() {
    // A second call does nothing, so the driver hears of each session's end at most once.
    if (!sessionOpen_) return;
    sessionOpen_ = false;
    windowShown_ = false;
    if (auto driver = userDriverDelegate_.lock()) driver->willFinishUpdateSession();
}

}  // namespace brevanto
