#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Observable.h"

namespace brevanto {

enum class ActivationPolicy { regular, accessory, prohibited };

// One running application as the workspace reports it: a copy, taken when asked.
struct RunningApp {
    std::int32_t pid = 0;
    // The app's id: its bundle identifier (the desktop-file id on Linux); none when it has none.
    std::optional<std::string> bundleID;
    std::optional<std::string> name;  // the localized name
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
    bool hidden = false;
    bool terminated = false;
    bool active = false;  // the frontmost application

    friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

// The workspace's notes about applications; `app` is the application concerned, none for a
// space change.
struct WorkspaceNote {
    static constexpr const char* didLaunch = "NSWorkspaceDidLaunchApplicationNotification";
    static constexpr const char* didTerminate = "NSWorkspaceDidTerminateApplicationNotification";
    static constexpr const char* didActivate = "NSWorkspaceDidActivateApplicationNotification";
    static constexpr const char* didHide = "NSWorkspaceDidHideApplicationNotification";
    static constexpr const char* didUnhide = "NSWorkspaceDidUnhideApplicationNotification";
    static constexpr const char* activeSpaceDidChange = "NSWorkspaceActiveSpaceDidChangeNotification";

    std::string name;
    std::optional<RunningApp> app;
};

// The running applications, the requests the workspace takes for them (which take effect
// later and are seen through the notes), and the notes themselves. Any thread.
class RunningApps {
public:
    using Observer = std::function<void(const WorkspaceNote& note)>;

    virtual ~RunningApps() = default;

    // In the system's order, terminated ones left out.
    virtual std::vector<RunningApp> runningApplications() const = 0;
    // By process id; an application that has ended is still found, `terminated` set, until
    // the workspace forgets it.
    virtual std::optional<RunningApp> application(std::int32_t pid) const = 0;
    virtual std::vector<RunningApp> applications(const std::string& bundleID) const = 0;
    virtual std::optional<RunningApp> frontmostApplication() const = 0;

    // False when the request was refused (no such application, or it has ended).
    virtual bool hide(std::int32_t pid) = 0;
    virtual bool unhide(std::int32_t pid) = 0;
    // Brings the application to the front (showing it when hidden).
    virtual bool activate(std::int32_t pid) = 0;
    // Asks the application to quit.
    virtual bool terminate(std::int32_t pid) = 0;

    // Calls `observer` on the main loop for each note of that name, for as long as the
    // subscription lives.
    [[nodiscard]] virtual Subscription observe(const std::string& name, Observer observer) = 0;
};

}  // namespace brevanto
