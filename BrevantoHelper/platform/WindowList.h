#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "wire/WindowSnapshot.h"

namespace brevanto {

// One screen as the screen list reports it. Frames are in the screen system's own space: origin
// at the bottom left of the first screen, y growing upward.
struct Screen {
    // The device description's "NSScreenNumber" (the display id); none when missing.
    std::optional<std::int64_t> number;
    std::string name;  // the localized name
    Rect frame;
    Rect visibleFrame;  // without menu bar and Dock

    friend bool operator==(const Screen&, const Screen&) = default;
};

struct Screens {
    std::vector<Screen> list;         // the first one holds the origin
    std::optional<std::size_t> main;  // index of the main screen (the one with the key window)
};

// The window server's list of windows and the screens. Any thread: the window queue reads the
// list while the main loop reads the screens.
class WindowList {
public:
    // Options of copyWindowInfo(), as the window server numbers them.
    static constexpr std::uint32_t optionAll = 0;
    static constexpr std::uint32_t optionOnScreenOnly = 1;
    static constexpr std::uint32_t optionExcludeDesktopElements = 16;

    // Keys of one entry; "kCGWindowBounds" holds a dictionary under "X", "Y", "Width", "Height"
    // in global coordinates (origin top left of the first screen, y down).
    static constexpr const char* layer = "kCGWindowLayer";
    static constexpr const char* ownerPID = "kCGWindowOwnerPID";
    static constexpr const char* number = "kCGWindowNumber";
    static constexpr const char* bounds = "kCGWindowBounds";
    static constexpr const char* alpha = "kCGWindowAlpha";
    static constexpr const char* name = "kCGWindowName";
    static constexpr const char* ownerName = "kCGWindowOwnerName";
    static constexpr const char* isOnscreen = "kCGWindowIsOnscreen";

    virtual ~WindowList() = default;

    // The windows front to back, each a loosely typed dictionary: values may be missing or of
    // another type than expected. Null when the list is unavailable.
    virtual nlohmann::json copyWindowInfo(std::uint32_t options, std::uint32_t relativeToWindow) const = 0;
    virtual Screens screens() const = 0;
    // The accessibility display setting "reduce motion".
    virtual bool reduceMotion() const = 0;
};

}  // namespace brevanto
