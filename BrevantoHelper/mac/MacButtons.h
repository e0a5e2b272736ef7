#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/ports/MacButtons.h"
#include "core/ports/MacExtras.h"
#include "platform/PlatformBundle.h"
#include "wire/NowPlaying.h"

namespace brevanto::mac {

// A key found for a key name or a typed character.
struct KeyLookup {
    std::uint16_t code = 0;
    bool needsShift = false;
    friend bool operator==(const KeyLookup&, const KeyLookup&) = default;
};

// Key presses on a phone's request. Opening apps and links and Shortcuts are not part of it
// yet and answer that they are not available. Main loop. Create it with make().
class MacButtons final : public brevanto::MacButtons, public std::enable_shared_from_this<MacButtons> {
public:
    static std::shared_ptr<MacButtons> make(PlatformPtr platform);
    explicit MacButtons(PlatformPtr platform);

    // The 27 named keys and their codes, made once.
    static const std::map<std::string, std::uint16_t>& namedKeys();
    // A named key, else the key that types the text on the current layout.
    std::optional<KeyLookup> keyCode(const std::string& key) const;

    void press(const KeyCombo& combo, ErrorCompletion done) override;
    void openApp(const std::string& bundleID, ErrorCompletion done) override;
    ErrorText openLink(const std::string& link) override;
    std::vector<MacApp> installedApps() override { return {}; }
    std::vector<MacShortcut> listShortcuts() override { return {}; }
    void run(const std::string& shortcutID, ErrorCompletion done) override;

private:
    PlatformPtr platform_;
    MainLoopPtr mainLoop_;
};

// Presses one media key: a press and a release of the system-defined kind. Caller's thread.
ErrorText postMediaKey(const PlatformBundle& platform, MediaKey key);

// Media keys through postMediaKey(); app icons are not part of it yet (none for every app).
class MacExtras final : public brevanto::MacExtras {
public:
    explicit MacExtras(PlatformPtr platform) : platform_(std::move(platform)) {}
    ErrorText postMediaKey(MediaKey key) override { return mac::postMediaKey(*platform_, key); }
    std::optional<codec::Bytes> appIconPNG(const std::string&, int) override { return std::nullopt; }

private:
    PlatformPtr platform_;
};

}  // namespace brevanto::mac
