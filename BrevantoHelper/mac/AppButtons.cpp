/*
 * Launches apps, runs shortcuts and fetches app icons by passing each call to the member or free
 * function that does the work, moving the completion along where there is one.
 */
#include "mac/AppButtons.h"

#include "mac/AppIcons.h"

namespace brevanto::mac {

AppButtons::AppButtons(PlatformPtr platform, std::shared_ptr<brevanto::MacButtons> keys, Shortcuts::Options shortcuts)
    : keys_(std::move(keys)), apps_(platform), shortcuts_(Shortcuts::make(platform, std::move(shortcuts))) {}

void AppButtons::openApp(const std::string& bundleID, ErrorCompletion done) { apps_.openApp(bundleID, std::move(done)); }

void AppButtons::run(const std::string& shortcutID, ErrorCompletion done) { shortcuts_->run(shortcutID, std::move(done)); }

std::optional<codec::Bytes> AppIconExtras::appIconPNG(const std::string& bundleID, int size) {
    // Qualified, since the member of the same name hides the free function.
    return mac::appIconPNG(*platform_, bundleID, size);
}

}  // namespace brevanto::mac
