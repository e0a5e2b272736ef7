#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ports/MacButtons.h"
#include "core/ports/MacExtras.h"
#include "mac/AppsAndLinks.h"
#include "mac/Shortcuts.h"
#include "platform/PlatformBundle.h"

namespace brevanto::mac {

// The buttons controller with apps, links and Shortcuts of its own; key presses go to the
// controller it wraps (whichever handles keys on this desktop).
class AppButtons final : public brevanto::MacButtons {
public:
    AppButtons(PlatformPtr platform, std::shared_ptr<brevanto::MacButtons> keys,
               Shortcuts::Options shortcuts = {});

    void press(const KeyCombo& combo, ErrorCompletion done) override { keys_->press(combo, std::move(done)); }
    void openApp(const std::string& bundleID, ErrorCompletion done) override;
    ErrorText openLink(const std::string& link) override { return apps_.openLink(link); }
    std::vector<MacApp> installedApps() override { return apps_.installedApps(); }
    std::vector<MacShortcut> listShortcuts() override { return shortcuts_->listShortcuts(); }
    void run(const std::string& shortcutID, ErrorCompletion done) override;

private:
    std::shared_ptr<brevanto::MacButtons> keys_;
    AppsAndLinks apps_;
    std::shared_ptr<Shortcuts> shortcuts_;
};

// The extras controller with app icons of its own; media keys go to the one it wraps.
class AppIconExtras final : public brevanto::MacExtras {
public:
    AppIconExtras(PlatformPtr platform, std::shared_ptr<brevanto::MacExtras> keys)
        : platform_(std::move(platform)), keys_(std::move(keys)) {}

    ErrorText postMediaKey(MediaKey key) override { return keys_->postMediaKey(key); }
    std::optional<codec::Bytes> appIconPNG(const std::string& bundleID, int size) override;

private:
    PlatformPtr platform_;
    std::shared_ptr<brevanto::MacExtras> keys_;
};

}  // namespace brevanto::mac
