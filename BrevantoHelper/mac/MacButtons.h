#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/ports/MacButtons.h"
#include "core/ports/MacExtras.h"
#include "mac/AppIcons.h"
#include "mac/AppsAndLinks.h"
#include "mac/Shortcuts.h"
#include "platform/PlatformBundle.h"
#include "wire/NowPlaying.h"

namespace brevanto::mac {

// A key found for a key name or a typed character.
struct KeyLookup {
    std::uint16_t code = 0;
    bool needsShift = false;
    friend bool operator==(const KeyLookup&, const KeyLookup&) = default;
};

// Key presses, opening apps and links, the installed apps and Shortcuts on a phone's request.
// Main loop, except key presses and links: looking a key up and posting its events wait on the
// display server, so they run on the keys queue, gaps included; the link opener waits for the
// desktop's handler, on the links queue. Create it with make().
class MacButtons final : public brevanto::MacButtons, public std::enable_shared_from_this<MacButtons> {
public:
    static constexpr const char* kKeysQueueLabel = "brevanto.keys";
    static constexpr const char* kLinksQueueLabel = "brevanto.links";

    static std::shared_ptr<MacButtons> make(PlatformPtr platform, Shortcuts::Options shortcuts = {});
    explicit MacButtons(PlatformPtr platform, Shortcuts::Options shortcuts = {});

    // The 27 named keys and their codes, made once.
    static const std::map<std::string, std::uint16_t>& namedKeys();
    // A named key, else the key that types the text on the current layout.
    std::optional<KeyLookup> keyCode(const std::string& key) const;

    void press(const KeyCombo& combo, ErrorCompletion done) override;
    void openApp(const std::string& bundleID, ErrorCompletion done) override { apps_.openApp(bundleID, std::move(done)); }
    void openLink(const std::string& link, ErrorCompletion done) override;
    std::vector<MacApp> installedApps() override { return apps_.installedApps(); }
    std::vector<MacShortcut> listShortcuts() override { return shortcuts_->listShortcuts(); }
    void run(const std::string& shortcutID, ErrorCompletion done) override { shortcuts_->run(shortcutID, std::move(done)); }

private:
    // The whole press, on the keys queue.
    void pressNow(const KeyCombo& combo, ErrorCompletion done);

    PlatformPtr platform_;
    MainLoopPtr mainLoop_;
    ExecutorPtr keysQueue_;
    ExecutorPtr linksQueue_;
    AppsAndLinks apps_;
    std::shared_ptr<Shortcuts> shortcuts_;
};

// Presses one media key: a press and a release of the system-defined kind. Caller's thread.
ErrorText postMediaKey(const PlatformBundle& platform, MediaKey key);

// Media keys through postMediaKey(), app icons through appIconPNG(), kept once drawn. A phone's
// media keys go out from their own queue: posting waits on the display server.
class MacExtras final : public brevanto::MacExtras {
public:
    static constexpr const char* kQueueLabel = "brevanto.mediakeys";

    explicit MacExtras(PlatformPtr platform)
        : platform_(std::move(platform)), queue_(platform_->runtime.makeQueue(kQueueLabel)) {}
    ErrorText postMediaKey(MediaKey key) override { return mac::postMediaKey(*platform_, key); }
    void pressMediaKey(MediaKey key, ErrorCompletion done) override;
    std::optional<codec::Bytes> appIconPNG(const std::string& bundleID, int size) override {
        return icons_.png(*platform_, bundleID, size);
    }

private:
    PlatformPtr platform_;
    ExecutorPtr queue_;
    AppIconCache icons_;
};

}  // namespace brevanto::mac
