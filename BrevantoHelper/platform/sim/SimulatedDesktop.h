#pragma once

#include <cassert>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "runtime/Runtime.h"

namespace brevanto {

class NotificationCenter;

// The simulated desktop: one consistent world behind every simulated platform service, so that
// what one service changes, every other one sees (an app hidden through the workspace is hidden
// in Accessibility and the window list too). Tests drive it on virtual time; with
// BREVANTO_SIMULATED_DESKTOP=1 the whole helper runs on it in real time.
//
// Each service keeps its own state in the world, as a part made on first use (see part()):
// SimulatedApps keeps AppsState, SimulatedAccessibility AccessibilityState, and so on. The
// service objects themselves hold nothing but the world, so any number of them over one world
// agree. A new simulated service adds its own files with its own state type; this file stays as
// it is.
//
// One lock guards every part: the main loop and the window queue both read the world. Rules:
// take it for a short while; never sleep or wait while holding it; never call into the helper
// (observers, completions) while holding it: post to the main loop instead (notify()).
class SimulatedDesktop : public std::enable_shared_from_this<SimulatedDesktop> {
public:
    using Lock = std::unique_lock<std::recursive_mutex>;

    static std::shared_ptr<SimulatedDesktop> create(Runtime runtime);
    SimulatedDesktop(const SimulatedDesktop&) = delete;
    SimulatedDesktop& operator=(const SimulatedDesktop&) = delete;

    const Runtime& runtime() const { return runtime_; }
    // The runtime's clock: virtual in tests.
    TimePoint now() const { return runtime_.mainLoop->now(); }
    // The system-wide notifications that simulated apps post.
    const std::shared_ptr<NotificationCenter>& notifications() const { return notifications_; }

    // The world's one lock; it may be taken again by the thread that holds it.
    Lock lock() const { return Lock(mutex_); }

    // A service's state, made (default-constructed) on first use. Only with the lock held, and
    // the reference only for as long as it is held.
    template <class Part>
    Part& part(const Lock& held) {
        assert(held.owns_lock() && held.mutex() == &mutex_);
        (void)held;
        auto& slot = parts_[std::type_index(typeid(Part))];
        if (!slot) slot = std::make_shared<Part>();
        return *static_cast<Part*>(slot.get());
    }

    // Runs `job` as a main-loop job after `delay` (at once for zero), holding the world only
    // weakly: how changes that take time take effect, and how notes reach observers.
    void later(Duration delay, std::function<void(SimulatedDesktop& world)> job);

private:
    explicit SimulatedDesktop(Runtime runtime);

    Runtime runtime_;
    std::shared_ptr<NotificationCenter> notifications_;
    mutable std::recursive_mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> parts_;
};

using SimulatedDesktopPtr = std::shared_ptr<SimulatedDesktop>;

}  // namespace brevanto
