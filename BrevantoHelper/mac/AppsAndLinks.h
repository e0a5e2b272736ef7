#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/PortTypes.h"
#include "platform/PlatformBundle.h"
#include "wire/MacControl.h"

namespace brevanto::mac {

// Opening apps and links on a phone's request, and the list of installed apps for its app
// picker, on the platform's app catalog. Without a catalog every operation fails with
// "... not available" (the list is empty).
class AppsAndLinks {
public:
    explicit AppsAndLinks(PlatformPtr platform);

    // Link schemes that reach files or other machines, or that carry script or content of
    // their own instead of an address; lower case.
    static const std::set<std::string>& blockedSchemes();
    // The scheme of `text` as written, when the whole text is a well-formed link; none
    // otherwise. Strict on purpose: the text is handed on exactly as checked, so no later,
    // more lenient reading can see another scheme in it.
    static std::optional<std::string> linkScheme(std::string_view text);

    // Launches the app or brings it forward. Main loop; `done` follows on the main loop.
    void openApp(const std::string& bundleID, ErrorCompletion done);
    // Why the link is not handed to the opener ("links: not a link", "links: not allowed");
    // none when it may be. Any thread, no waiting.
    static ErrorText refusal(const std::string& link);
    // Opens the link with the app that handles its scheme. Blocks until the desktop answers:
    // off the main loop.
    ErrorText openLink(const std::string& link);
    // The installed apps sorted by name. Slow: off the main loop.
    std::vector<MacApp> installedApps() const;

    // The scan alone: the app paths found in the catalog's folders, in scanning order.
    std::vector<std::filesystem::path> candidatePaths() const;

    // Sorts like the file manager does (digits by value, case ignored) in the current locale;
    // equal names keep their order.
    static void sortByName(std::vector<MacApp>& apps);

private:
    PlatformPtr platform_;
};

}  // namespace brevanto::mac
