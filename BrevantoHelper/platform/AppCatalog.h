#pragma once

#include <functional>
#include <optional>
#include <string>

namespace brevanto {

// The applications installed on the machine, by their ids, and opening them. Any thread.
class AppCatalog {
public:
    using Opened = std::function<void(std::optional<std::string> error)>;

    virtual ~AppCatalog() = default;

    // Where the application with `bundleID` is installed; none when it is not.
    virtual std::optional<std::string> applicationPath(const std::string& bundleID) = 0;
    // Opens the application at `path`; `done` gets none once it runs, or the error's
    // description, on the main loop and never before the call returns.
    virtual void openApplication(const std::string& path, Opened done) = 0;
};

}  // namespace brevanto
