/*
 * Turns raw window reads into a steady picture for watchers and carries out window commands. For a
 * watch, refresh starts a read on the serial queue, readFinished takes the result back on the main
 * loop and adds the remembered Dock windows, publish settles what comes and goes, and onChange
 * hears a snapshot that differs from the last. Commands run on the same queue, so they do not
 * overlap a read, then answer on the main loop and ask for follow-up reads. Main-loop state is
 * copied into a task when it is posted; the desktop state belongs to the queue.
 */
#include "mac/WindowControl.h"

#include <unistd.h>

#include <algorithm>

#include "core/ports/UnavailableControllers.h"
#include "link/LogSafe.h"
#include "wire/Placement.h"
#include "platform/Accessibility.h"
#include "platform/RunningApps.h"
#include "platform/WindowList.h"

namespace brevanto::mac {

namespace {

// A fixed order for sets of windows, so that equal pictures compare equal.
bool byKey(const WindowKey& a, const WindowKey& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.windowNumber < b.windowNumber;
}

bool isRunning(const RunningApps& apps, std::int32_t pid) {
    auto app = apps.application(pid);
    return app && !app->terminated;
}

}  // namespace

std::shared_ptr<WindowControl> WindowControl::make(PlatformPtr platform) {
    return std::make_shared<WindowControl>(std::move(platform));
}

// Members are initialised in the order the header declares them: queue_ comes before platform_ and
// still reads the parameter, while mainLoop_ and reader_ come after the move and read the member.
// Reordering those declarations would make one of them use an empty pointer.
WindowControl::WindowControl(PlatformPtr platform)
    : queue_(platform->runtime.makeQueue(kQueueLabel)),
      platform_(std::move(platform)),
      mainLoop_(platform_->runtime.mainLoop),
      reader_(std::make_shared<WindowReader>(
          WindowReader::Services{platform_->accessibility, platform_->windows, platform_->apps, platform_->runtime.sleeper})) {}

WindowControl::~WindowControl() {
    if (timer_ != 0) mainLoop_->cancel(timer_);
}

std::vector<DisplayInfo> WindowControl::displays(const PlatformBundle& platform) {
    const Screens screens = platform.windows->screens();
    if (screens.list.empty()) return {};
    const double primaryHeight = screens.list.front().frame.height;
    std::vector<DisplayInfo> list;
    for (std::size_t i = 0; i < screens.list.size(); ++i) {
        list.push_back(displayInfo(screens.list[i], primaryHeight, screens.main == i));
    }
    return list;
}

DisplayInfo WindowControl::displayInfo(const Screen& screen, double primaryHeight, bool isMain) {
    // Turns a rectangle measured from the bottom up into one measured from the top down. With a
    // primary height of 900, y 100 and height 300 give 900 - (100 + 300) = 500. A screen above the
    // first one gets a negative y.
    auto flip = [primaryHeight](const Rect& r) { return Rect{r.x, primaryHeight - (r.y + r.height), r.width, r.height}; };
    DisplayInfo info;
    // Taken as the display id's 32 bits, as the device description's number would be.
    info.id = screen.number ? static_cast<std::uint32_t>(*screen.number) : 0;
    info.name = screen.name;
    info.frame = flip(screen.frame);
    info.visibleFrame = flip(screen.visibleFrame);
    info.isMain = isMain;
    return info;
}

std::vector<WindowReader::App> WindowControl::regularApps(const PlatformBundle& platform) {
    std::vector<WindowReader::App> apps;
    for (const auto& app : platform.apps->runningApplications()) {
        if (app.activationPolicy != ActivationPolicy::regular || app.terminated) continue;
        apps.push_back({app.pid, app.name.value_or("?"), app.bundleID, app.hidden});
    }
    return apps;
}

WindowReader::Input WindowControl::input(const PlatformBundle& platform, bool minimized,
                                         std::vector<WindowInfo> previous) {
    WindowReader::Input input;
    input.displays = displays(platform);
    input.apps = regularApps(platform);
    input.trusted = platform.accessibility->isProcessTrusted();
    input.ownPID = static_cast<std::int32_t>(::getpid());
    input.minimized = minimized;
    input.previous = std::move(previous);
    return input;
}

std::vector<WindowInfo> WindowControl::previousWindows() const {
    std::vector<WindowInfo> previous;
    // docked_ outlives the end of a watch, lastSnapshot_ does not: with nobody watching, a one-off
    // read can still fall back on the Dock's windows of the last full scan.
    const auto& source = lastSnapshot_ ? lastSnapshot_->windows : docked_;
    for (const auto& window : source) {
        if (window.minimized == true || window.hidden == true) previous.push_back(window);
    }
    return previous;
}

void WindowControl::snapshot(bool minimized, std::function<void(WindowSnapshot)> done) {
    // No processes are watched here, so the second result is empty and dropped. The callback holds
    // only `done`, so the answer comes even if the controller is gone by then.
    readOnQueue(minimized, {}, [done = std::move(done)](WindowSnapshot result, std::unordered_set<std::int32_t>) mutable {
        done(std::move(result));
    });
}

void WindowControl::readOnQueue(bool minimized, std::vector<std::int32_t> watchedPIDs, ReadDone done) {
    std::weak_ptr<WindowControl> weak = weak_from_this();
    // The captures are evaluated here on the main loop, so previousWindows() reads its state
    // before the queue takes over. Reader, platform and loop are shared, which lets the read
    // finish without the controller.
    queue_->post([reader = reader_, platform = platform_, minimized, previous = previousWindows(), loop = mainLoop_,
                 watchedPIDs = std::move(watchedPIDs), weak, done = std::move(done)]() mutable {
        WindowSnapshot result = reader->read(input(*platform, minimized, std::move(previous)));
        if (auto self = weak.lock()) result.desktopShown = self->desktopShown();
        std::unordered_set<std::int32_t> running;
        for (std::int32_t pid : watchedPIDs) {
            if (isRunning(*platform->apps, pid)) running.insert(pid);
        }
        loop->post([result = std::move(result), running = std::move(running), done = std::move(done)]() mutable {
            done(std::move(result), std::move(running));
        });
    });
}

void WindowControl::watch(bool on) {
    // A second watch(true) would start another timer and double the observers, so a call that
    // changes nothing returns here.
    if ((timer_ != 0) == on) return;
    std::weak_ptr<WindowControl> weak = weak_from_this();
    if (on) {
        // Timer ticks ask for a light read, which refresh now and then widens to the Dock; the
        // notes below ask for a full one each time.
        timer_ = mainLoop_->every(seconds(kInterval), [weak] {
            if (auto self = weak.lock()) self->refresh(false);
        });
        for (const char* name : {WorkspaceNote::didActivate, WorkspaceNote::didLaunch, WorkspaceNote::didTerminate,
                                 WorkspaceNote::didHide, WorkspaceNote::didUnhide, WorkspaceNote::activeSpaceDidChange}) {
            observers_.push_back(platform_->apps->observe(name, [weak](const WorkspaceNote&) {
                if (auto self = weak.lock()) self->refresh(true);
            }));
        }
        refresh(true);
        return;
    }
    // What the settling rests on is forgotten, so the next watch starts unprimed and shows its
    // first windows at once. docked_ stays for previousWindows(). A read still under way comes
    // back to a timer of 0, and readFinished then does not report it.
    mainLoop_->cancel(timer_);
    timer_ = 0;
    observers_.clear();
    lastSnapshot_.reset();
    firstSeen_.clear();
    lastSeen_.clear();
    published_.clear();
    primed_ = false;
}

void WindowControl::refresh(bool force) {
    // However many requests arrive during a read, they leave one flag, which readFinished turns
    // into one forced read. An unforced request is thus made up for by a forced one.
    if (reading_) {
        readAgain_ = true;
        return;
    }
    reading_ = true;
    // ticks_ counts the reads started, forced ones too, from 0: the unforced reads 3, 7 and 11
    // also scan the Dock. With no notes coming in, that is one Dock scan every two seconds.
    const bool minimized = force || ticks_ % 4 == 3;
    ++ticks_;
    // Whether the Dock's windows still have their apps is asked on the queue with the read.
    std::vector<std::int32_t> dockedPIDs;
    if (!minimized) {
        for (const auto& window : docked_) dockedPIDs.push_back(window.ref.pid);
    }
    std::weak_ptr<WindowControl> weak = weak_from_this();
    readOnQueue(minimized, std::move(dockedPIDs),
                [weak, minimized](WindowSnapshot result, std::unordered_set<std::int32_t> running) {
                    if (auto self = weak.lock()) self->readFinished(std::move(result), minimized, running);
                });
}

void WindowControl::readFinished(WindowSnapshot snapshot, bool scannedMinimized,
                                 const std::unordered_set<std::int32_t>& running) {
    // docked_ is filled from the raw read, before publish settles it, so a window is remembered
    // here even while it is still held back from watchers.
    if (scannedMinimized) {
        docked_.clear();
        for (const auto& window : snapshot.windows) {
            if (window.minimized == true) docked_.push_back(window);
        }
    } else {
        // Minimized windows stay listed between scans while their apps run. One that the read
        // already lists (un-minimized meanwhile) is not listed twice.
        std::unordered_set<WindowKey> listed;
        for (const auto& window : snapshot.windows) listed.insert(window.ref);
        for (const auto& window : docked_) {
            if (!listed.count(window.ref) && running.count(window.ref.pid)) snapshot.windows.push_back(window);
        }
    }
    // Cleared before onChange can run, so that a refresh from inside the handler starts a read and
    // does not just leave the flag.
    reading_ = false;

    WindowSnapshot out = publish(std::move(snapshot));
    if (!lastSnapshot_ || !(*lastSnapshot_ == out)) {
        // Stored before the handler runs, so that last() already gives the new picture there.
        // Without a timer nobody watches, and the snapshot is kept unreported.
        lastSnapshot_ = out;
        if (timer_ != 0 && onChange) onChange(out);
    }
    if (readAgain_) {
        // Reset first: if the handler has already started a read, refresh sets the flag again, and
        // resetting it afterwards would lose that request.
        readAgain_ = false;
        refresh(true);
    }
}

// Holds new windows back until they have been known for kSettle, and keeps published ones that
// long after their last sighting. Once primed, with reads every 0.5 s, a window first seen at 0
// appears at 1.0. One last seen at 2.0 still shows at 2.5 (0.5 < 0.9) and is gone at 3.0 (1.0 >=
// 0.9).
WindowSnapshot WindowControl::publish(WindowSnapshot raw) {
    const TimePoint now = mainLoop_->now();
    const Duration settle = seconds(kSettle);

    std::unordered_set<WindowKey> ids;
    for (const auto& window : raw.windows) {
        firstSeen_.try_emplace(window.ref, now);
        lastSeen_.insert_or_assign(window.ref, Seen{now, window});
        ids.insert(window.ref);
    }
    // The first read has no earlier picture to be steady against: what is open counts as
    // published, so it shows at once and the log below has no arrivals to report.
    if (!primed_) {
        primed_ = true;
        published_ = ids;
    }

    std::vector<WindowInfo> out;
    for (const auto& window : raw.windows) {
        if (published_.count(window.ref) || now - firstSeen_.at(window.ref) >= settle) out.push_back(window);
    }
    // Lingering windows.
    std::vector<WindowKey> lingering;
    // Only windows already published linger; one that vanishes while still waiting is not shown at
    // all.
    for (const auto& key : published_) {
        if (ids.count(key)) continue;
        auto seen = lastSeen_.find(key);
        if (seen != lastSeen_.end() && now - seen->second.at < settle) lingering.push_back(key);
    }
    // The set has no stable order; without the sort, two equal pictures could compare unequal and
    // be reported as a change.
    std::sort(lingering.begin(), lingering.end(), byKey);
    for (const auto& key : lingering) out.push_back(lastSeen_.at(key).window);

    std::unordered_set<WindowKey> newPublished;
    for (const auto& window : out) newPublished.insert(window.ref);

    if ((!published_.empty() || !newPublished.empty()) && log) {
        for (const auto& window : out) {
            if (published_.count(window.ref)) continue;
            std::string line = "[windows] + " + logSafe(window.app) + " #" + std::to_string(window.ref.windowNumber);
            if (window.minimized == true) {
                line += " (Dock)";
            } else if (window.hidden == true) {
                line += " (hidden)";
            }
            log(line);
        }
        std::vector<WindowKey> gone;
        for (const auto& key : published_) {
            if (!newPublished.count(key)) gone.push_back(key);
        }
        std::sort(gone.begin(), gone.end(), byKey);
        for (const auto& key : gone) {
            std::string name;
            // The last sighting of a window that just left is still here, because the cleanup
            // comes after the log.
            if (auto seen = lastSeen_.find(key); seen != lastSeen_.end()) {
                name = seen->second.window.app;
            } else if (auto app = platform_->apps->application(key.pid); app && app->name) {
                name = *app->name;
            } else {
                name = "pid " + std::to_string(key.pid);
            }
            log("[windows] - " + logSafe(name) + " #" + std::to_string(key.windowNumber));
        }
    }

    // Both maps lose a window together once it has been missing for kSettle, so a later return
    // starts a new wait. A shorter gap keeps the first time: seen at 0, missed at 0.5 and back at
    // 1.0, the window is 1.0 s old and appears.
    for (auto it = firstSeen_.begin(); it != firstSeen_.end();) {
        if (ids.count(it->first)) {
            ++it;
            continue;
        }
        auto seen = lastSeen_.find(it->first);
        // No entry counts as seen in the distant past.
        if (seen == lastSeen_.end() || now - seen->second.at >= settle) {
            lastSeen_.erase(it->first);
            it = firstSeen_.erase(it);
        } else {
            ++it;
        }
    }

    published_ = std::move(newPublished);
    raw.windows = std::move(out);
    return raw;
}

bool WindowControl::desktopShown() {
    if (desktopApps_.empty()) return false;
    // For the first kDesktopGrace the answer is yes without asking. Apps may take a moment to be
    // listed as hidden, and an early read would otherwise find none hidden and forget the state.
    if (mainLoop_->now() < desktopSince_ + seconds(kDesktopGrace)) return true;
    // One app still hidden is enough. When all have been shown again or have ended, there is
    // nothing left to bring back.
    for (std::int32_t pid : desktopApps_) {
        auto app = platform_->apps->application(pid);
        if (app && !app->terminated && app->hidden) return true;
    }
    desktopApps_.clear();
    desktopFront_.reset();
    return false;
}

void WindowControl::followUp() {
    refresh(true);
    std::weak_ptr<WindowControl> weak = weak_from_this();
    mainLoop_->postAfter(seconds(kFollowUp), [weak] {
        if (auto self = weak.lock()) self->refresh(true);
    });
}

void WindowControl::afterUnhiding(bool unhid, Job next) {
    // The wait is a delayed task, not a sleep, so other queue work can run in between; the
    // continuations therefore lock the controller again and carry what they need by value. Without
    // an unhide, `next` runs before this returns.
    if (unhid) {
        queue_->postAfter(seconds(kAfterUnhide), std::move(next));
    } else {
        next();
    }
}

void WindowControl::logLater(std::string line) const {
    std::weak_ptr<const WindowControl> weak = weak_from_this();
    mainLoop_->post([weak, line = std::move(line)] {
        if (auto self = weak.lock(); self && self->log) self->log(line);
    });
}

// Trust, the read, the unhiding and the move all ask the display server: the whole placement
// runs on the window queue, and only its answer and log line come back to the main loop.
void WindowControl::place(const WindowKey& key, Placement placement, ErrorCompletion done) {
    std::weak_ptr<WindowControl> weak = weak_from_this();
    queue_->post([weak, key, placement, previous = previousWindows(), loop = mainLoop_, done = std::move(done)]() mutable {
        auto fail = [&loop, &done](std::string error) {
            loop->post([done = std::move(done), error = std::move(error)] { done(error); });
        };
        auto self = weak.lock();
        if (!self) return fail(notAvailable("windows"));
        const PlatformBundle& platform = *self->platform_;
        if (!platform.accessibility->isProcessTrusted()) return fail(kNotAllowed);
        // A fresh full read, Dock and hidden apps included: the key may come from an older
        // picture, and only a window found again now is touched.
        const WindowSnapshot snapshot = self->reader_->read(input(platform, true, std::move(previous)));
        auto found = std::find_if(snapshot.windows.begin(), snapshot.windows.end(),
                                  [&](const WindowInfo& w) { return w.ref == key; });
        if (found == snapshot.windows.end()) return fail("window not found");
        WindowReader::WorkOrder order{*found, placement, std::nullopt, false};
        // These two placements have no frame to move to and leave the target empty. The others
        // work it out from the window and the displays of this same read.
        if (placement != Placement::minimize && placement != Placement::front) {
            auto target = brevanto::placement::target(placement, order.window, snapshot.displays);
            if (!target) return fail("no place for " + std::string(codec::rawValue(placement)));
            order.target = target->frame;
        }
        bool unhid = false;
        // Minimizing leaves a hidden app hidden. For other placements the app has to come back
        // first, and the move waits only if unhide returned true.
        if (placement != Placement::minimize && order.window.hidden == true) {
            auto app = platform.apps->application(key.pid);
            if (app && !app->terminated) unhid = platform.apps->unhide(key.pid);
        }
        self->afterUnhiding(unhid, [weak, loop, order = std::move(order), done = std::move(done)]() mutable {
            auto self = weak.lock();
            if (!self) return loop->post([done = std::move(done)] { done(notAvailable("windows")); });
            order.reduceMotion = self->platform_->windows->reduceMotion();
            WindowReader::Placed placed = self->reader_->place(order);
            self.reset();
            loop->post([weak, order = std::move(order), placed = std::move(placed), done = std::move(done)] {
                if (auto self = weak.lock()) {
                    std::string line = "[windows] " + logSafe(order.window.app) + " " + std::string(codec::rawValue(order.placement));
                    if (placed.steps > 0) line += " in " + std::to_string(placed.steps) + " steps";
                    if (placed.error) line += ": " + logSafe(*placed.error);
                    if (self->log) self->log(line);
                    self->followUp();
                }
                // Outside the check above, so the caller hears back even when the controller is
                // gone.
                done(placed.error);
            });
        });
    });
}

void WindowControl::arrange(const std::vector<ArrangedWindow>& entries, ErrorCompletion done) {
    std::weak_ptr<WindowControl> weak = weak_from_this();
    queue_->post([weak, entries, previous = previousWindows(), loop = mainLoop_, done = std::move(done)]() mutable {
        auto fail = [&loop, &done](std::string error) {
            loop->post([done = std::move(done), error = std::move(error)] { done(error); });
        };
        auto self = weak.lock();
        if (!self) return fail(notAvailable("windows"));
        const PlatformBundle& platform = *self->platform_;
        if (!platform.accessibility->isProcessTrusted()) return fail(kNotAllowed);
        WindowSnapshot snapshot = self->reader_->read(input(platform, true, std::move(previous)));
        // Each app's unused windows in snapshot order: an entry looks only at its own app's,
        // and once every window is taken no further entry can match.
        std::unordered_map<std::string, std::vector<const WindowInfo*>> unused;
        // The map points into snapshot.windows, which must not change before the matches are
        // copied out. A window without a bundle ID enters no list and cannot be matched.
        for (const auto& window : snapshot.windows) {
            if (window.bundleID) unused[*window.bundleID].push_back(&window);
        }
        std::vector<WindowReader::Match> matches;
        for (const auto& entry : entries) {
            if (matches.size() == snapshot.windows.size()) break;
            auto app = unused.find(entry.bundleID);
            if (app == unused.end() || app->second.empty()) continue;
            auto& candidates = app->second;
            // The app's first unused window is the default, and an equal title beats it. With
            // windows "a" and "b", an entry titled "b" takes the second and one titled "c" the
            // first.
            auto chosen = candidates.begin();
            if (entry.title) {
                auto titled = std::find_if(candidates.begin(), candidates.end(),
                                           [&](const WindowInfo* candidate) { return candidate->title() == entry.title; });
                if (titled != candidates.end()) chosen = titled;
            }
            matches.push_back({entry, **chosen});
            candidates.erase(chosen);
        }
        const bool reduceMotion = platform.windows->reduceMotion();

        std::vector<std::int32_t> hiddenApps;
        // An app is unhidden once, however many of its windows match, and an entry that is to be
        // minimized is no reason to unhide it.
        for (const auto& match : matches) {
            if (!match.entry.minimized && match.window.hidden == true &&
                std::find(hiddenApps.begin(), hiddenApps.end(), match.window.ref.pid) == hiddenApps.end()) {
                hiddenApps.push_back(match.window.ref.pid);
            }
        }
        for (std::int32_t pid : hiddenApps) {
            auto app = platform.apps->application(pid);
            if (app && !app->terminated) platform.apps->unhide(pid);
        }
        const std::size_t total = entries.size();
        self->afterUnhiding(!hiddenApps.empty(), [weak, loop, matches = std::move(matches), displays = std::move(snapshot.displays),
                                                  reduceMotion, total, done = std::move(done)]() mutable {
            auto self = weak.lock();
            if (!self) return loop->post([done = std::move(done)] { done(notAvailable("windows")); });
            self->reader_->arrange(matches, displays, reduceMotion);
            self.reset();
            loop->post([weak, found = matches.size(), total, done = std::move(done)] {
                if (auto self = weak.lock()) {
                    if (self->log) {
                        self->log("[windows] arrangement: " + std::to_string(found) + " of " + std::to_string(total) +
                                  " windows found");
                    }
                    self->followUp();
                }
                // Finding some of the windows counts as success: 1 of 3 is fine, 0 of 3 is an
                // error, and an arrangement without entries succeeds.
                if (total > 0 && found == 0) return done(std::string("none of the windows is open"));
                done(std::nullopt);
            });
        });
    });
}

void WindowControl::showDesktop(bool show, ErrorCompletion done) {
    std::weak_ptr<WindowControl> weak = weak_from_this();
    queue_->post([weak, show, loop = mainLoop_, done = std::move(done)]() mutable {
        std::optional<std::string> line;
        if (auto self = weak.lock()) line = self->changeDesktop(show);
        loop->post([weak, line = std::move(line), done = std::move(done)] {
            // No line means nothing was done, because the desktop was already shown or the
            // controller is gone. The caller gets no error in either case.
            if (auto self = weak.lock(); self && line) {
                if (self->log) self->log(*line);
                self->followUp();
            }
            done(std::nullopt);
        });
    });
}

std::optional<std::string> WindowControl::changeDesktop(bool show) {
    auto& apps = *platform_->apps;
    if (show) {
        // A second show would record only the apps visible by now and overwrite the first set,
        // which could then not be brought back.
        if (desktopShown()) return std::nullopt;
        const auto own = static_cast<std::int32_t>(::getpid());
        auto front = apps.frontmostApplication();
        desktopFront_ = front ? std::optional<std::int32_t>(front->pid) : std::nullopt;
        std::vector<std::int32_t> kept;
        // Apps already hidden are left out, so that leaving show desktop does not bring up what
        // was hidden before it. The front app was asked for above because hiding changes it.
        for (const auto& app : apps.runningApplications()) {
            if (app.activationPolicy == ActivationPolicy::regular && !app.hidden && !app.terminated && app.pid != own) {
                kept.push_back(app.pid);
            }
        }
        for (std::int32_t pid : kept) apps.hide(pid);
        desktopApps_ = kept;
        desktopSince_ = mainLoop_->now();
        return "[windows] desktop: hid " + std::to_string(kept.size()) + " apps";
    }

    std::vector<std::int32_t> found;
    for (std::int32_t pid : desktopApps_) {
        if (isRunning(apps, pid)) found.push_back(pid);
    }
    // Last hidden, first back: apps 1, 2, 3 return as 3, 2, 1. The former front app is asked
    // forward after them, so that it can end up before the others.
    for (auto it = found.rbegin(); it != found.rend(); ++it) apps.unhide(*it);
    if (desktopFront_ && isRunning(apps, *desktopFront_)) {
        platform_->accessibility->setAttribute(Accessibility::application(*desktopFront_), "AXFrontmost", true);
    }
    // Cleared at once, so that desktopShown() is false for the next read; the second try below
    // works on its own copy of the list.
    desktopApps_.clear();
    desktopFront_.reset();

    // Some apps ignore the first unhide.
    std::weak_ptr<WindowControl> weak = weak_from_this();
    queue_->postAfter(seconds(kSecondUnhide), [weak, found] {
        auto self = weak.lock();
        if (!self) return;
        auto& apps = *self->platform_->apps;
        std::vector<std::int32_t> still;
        for (std::int32_t pid : found) {
            auto app = apps.application(pid);
            if (app && app->hidden && !app->terminated) still.push_back(pid);
        }
        if (still.empty()) return;
        for (std::int32_t pid : still) apps.unhide(pid);
        self->logLater("[windows] desktop: " + std::to_string(still.size()) + " apps needed a second unhide");
    });
    return "[windows] desktop: showed " + std::to_string(found.size()) + " apps again";
}

}  // namespace brevanto::mac
