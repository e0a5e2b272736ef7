/*
 * Presses key chords and media keys and opens links, with the work on queues and the answer on the
 * main loop. press() hands the chord to the keys queue, where pressNow checks permission, finds
 * the key code and posts modifiers down, key down, key up and modifiers up. Links have a queue of
 * their own, because opening one blocks. Queued tasks hold shared pointers to what they use, so it
 * outlives the call.
 */
#include "mac/MacButtons.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <vector>

#include "platform/Accessibility.h"
#include "platform/KeyEvents.h"
#include "platform/KeyboardLayout.h"

namespace brevanto::mac {

namespace {

// One bit each, so a chord's flags combine with | and come off one by one with & ~.
constexpr std::uint64_t kControl = 0x40000;
constexpr std::uint64_t kOption = 0x80000;
constexpr std::uint64_t kShift = 0x20000;
constexpr std::uint64_t kCommand = 0x100000;
constexpr std::uint64_t kSecondaryFn = 0x800000;
constexpr std::uint64_t kNumericPad = 0x200000;

// The last modifier is down for 20 ms before the key follows, and the key stays down for 40 ms;
// both waits are timers on the keys queue, not sleeps.
constexpr Duration kModifierGap = milliseconds(20);
constexpr Duration kKeyGap = milliseconds(40);

struct Modifier {
    std::uint16_t code;
    std::uint64_t flag;
};

// These are the codes of f1 to f12, home, end, pageUp, pageDown and forwardDelete in namedKeys();
// missionControl is not among them and gets no function flag.
bool isFunctionKey(std::uint16_t code) {
    switch (code) {
        case 96: case 97: case 98: case 99: case 100: case 101: case 103: case 109: case 111:
        case 115: case 116: case 117: case 118: case 119: case 120: case 121: case 122:
            return true;
        default:
            return false;
    }
}

bool isArrow(std::uint16_t code) { return code >= 123 && code <= 126; }

// Full Unicode lower case, the same in every locale.
std::string lowered(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// One chord being pressed: the key, its flags, the modifiers in pressing order.
struct Chord {
    std::shared_ptr<KeyEvents> keys;
    std::uint16_t code = 0;
    std::optional<std::uint64_t> flags;
    std::vector<Modifier> modifiers;

    void releaseModifiers() const {
        // Starts with all modifiers down and clears each flag before its release is posted:
        // control and shift start at 0x60000, shift goes up with 0x40000, then control with 0.
        std::uint64_t running = 0;
        for (const auto& modifier : modifiers) running |= modifier.flag;
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
            running &= ~it->flag;
            (void)keys->postKey(it->code, false, running);
        }
    }
};

}  // namespace

// shared_from_this() in press() and openLink() needs an object owned by a shared_ptr, which this
// provides.
std::shared_ptr<MacButtons> MacButtons::make(PlatformPtr platform, Shortcuts::Options shortcuts) {
    return std::make_shared<MacButtons>(std::move(platform), std::move(shortcuts));
}

MacButtons::MacButtons(PlatformPtr platform, Shortcuts::Options shortcuts)
    : platform_(std::move(platform)),
      mainLoop_(platform_->runtime.mainLoop),
      keysQueue_(platform_->runtime.makeQueue(kKeysQueueLabel)),
      linksQueue_(platform_->runtime.makeQueue(kLinksQueueLabel)),
      apps_(platform_),
      shortcuts_(Shortcuts::make(platform_, std::move(shortcuts))) {}

const std::map<std::string, std::uint16_t>& MacButtons::namedKeys() {
    static const std::map<std::string, std::uint16_t> keys{
        {"missionControl", 160}, {"return", 36},   {"tab", 48},      {"space", 49},  {"escape", 53},
        {"delete", 51},          {"forwardDelete", 117}, {"left", 123}, {"right", 124}, {"up", 126},
        {"down", 125},           {"home", 115},    {"end", 119},     {"pageUp", 116}, {"pageDown", 121},
        {"f1", 122},             {"f2", 120},      {"f3", 99},       {"f4", 118},    {"f5", 96},
        {"f6", 97},              {"f7", 98},       {"f8", 100},      {"f9", 101},    {"f10", 109},
        {"f11", 103},            {"f12", 111},
    };
    return keys;
}

std::optional<KeyLookup> MacButtons::keyCode(const std::string& key) const {
    // Names come first and need no layout, so "return" is found even when the layout is unusable.
    if (auto named = namedKeys().find(key); named != namedKeys().end()) return KeyLookup{named->second, false};
    const KeyboardLayout* layout = platform_->keyboardLayout.get();
    if (!layout || !layout->usable()) return std::nullopt;
    const std::string wanted = lowered(key);
    // The key alone is tried first, ignoring case: "A" finds the key that types "a" without Shift,
    // so Shift must come from the combo. Of several matches the lowest code wins.
    for (std::uint16_t code = 0; code < 128; ++code) {
        const auto text = layout->translate(code, false);
        if (text && !text->empty() && lowered(*text) == wanted) return KeyLookup{code, false};
    }
    // Only then with Shift, matched exactly: on a US layout "!" is found on the key for "1", with
    // needsShift set.
    for (std::uint16_t code = 0; code < 128; ++code) {
        const auto text = layout->translate(code, true);
        if (text && !text->empty() && *text == key) return KeyLookup{code, true};
    }
    return std::nullopt;
}

void MacButtons::press(const KeyCombo& combo, ErrorCompletion done) {
    // Posted, so the answer never comes before press() returns.
    keysQueue_->post([self = shared_from_this(), combo, done = std::move(done)]() mutable {
        self->pressNow(combo, std::move(done));
    });
}

void MacButtons::openLink(const std::string& link, ErrorCompletion done) {
    // A refused link is answered without waiting behind links that are being opened.
    if (auto refused = AppsAndLinks::refusal(link)) {
        mainLoop_->post([done = std::move(done), refused = std::move(refused)] { done(refused); });
        return;
    }
    linksQueue_->post([self = shared_from_this(), link, done = std::move(done)]() mutable {
        ErrorText error = self->apps_.openLink(link);
        self->mainLoop_->post([done = std::move(done), error = std::move(error)] { done(error); });
    });
}

void MacButtons::pressNow(const KeyCombo& combo, ErrorCompletion done) {
    // Moves `done` out, so each use is followed by a return. Every failure comes before the first
    // event is posted and so leaves no key down.
    auto fail = [this, &done](std::string error) {
        mainLoop_->post([done = std::move(done), error = std::move(error)] { done(error); });
    };
    if (!platform_->accessibility || !platform_->accessibility->isProcessTrusted()) {
        fail("keys: device control (Accessibility) not allowed");
        return;
    }
    const auto found = keyCode(combo.key);
    if (!found) {
        fail("keys: no key types " + combo.key);
        return;
    }
    auto keys = platform_->keys;
    if (!keys || !keys->canMakeKeyEvent(found->code)) {
        fail("keys: no key event");
        return;
    }

    Chord chord;
    chord.keys = keys;
    chord.code = found->code;
    // Shift asked for by the combo and Shift the character needs become one press.
    const bool shift = combo.shift || found->needsShift;
    std::uint64_t flags = 0;
    if (combo.control) flags |= kControl;
    if (combo.option) flags |= kOption;
    if (shift) flags |= kShift;
    if (combo.command) flags |= kCommand;
    // Arrows get both bits: a plain "left" ends with 0x800000 | 0x200000 = 0xA00000.
    if (isFunctionKey(found->code) || isArrow(found->code)) flags |= kSecondaryFn;
    if (isArrow(found->code)) flags |= kNumericPad;
    // A plain letter without modifiers leaves the flags unset rather than 0.
    if (flags != 0) chord.flags = flags;
    // The order here is the pressing order; releaseModifiers() runs it backwards.
    if (combo.control) chord.modifiers.push_back({59, kControl});
    if (combo.option) chord.modifiers.push_back({58, kOption});
    if (shift) chord.modifiers.push_back({56, kShift});
    if (combo.command) chord.modifiers.push_back({55, kCommand});

    // From the first event on the chord runs to its end, so no modifier stays pressed.
    auto finish = [queue = keysQueue_, loop = mainLoop_, chord, done = std::move(done)] {
        (void)chord.keys->postKey(chord.code, true, chord.flags);
        // The timer holds the queue, so the chord ends even when its buttons are gone.
        queue->postAfter(kKeyGap, [queue, loop, chord, done] {
            (void)queue;
            (void)chord.keys->postKey(chord.code, false, chord.flags);
            chord.releaseModifiers();
            loop->post([done] { done(std::nullopt); });
        });
    };
    // Without modifiers there is nothing to wait for, so the key goes down at once.
    if (chord.modifiers.empty()) {
        finish();
        return;
    }
    std::uint64_t running = 0;
    for (const auto& modifier : chord.modifiers) {
        // Each press carries the flags of the modifiers down so far: control, then command gives
        // 0x40000, then 0x140000.
        running |= modifier.flag;
        (void)keys->postKey(modifier.code, true, running);
    }
    keysQueue_->postAfter(kModifierGap, std::move(finish));
}

void MacExtras::pressMediaKey(MediaKey key, ErrorCompletion done) {
    // The platform is captured rather than `this`, so the task does not depend on the object's
    // life.
    queue_->post([platform = platform_, key, done = std::move(done)]() mutable {
        ErrorText error = mac::postMediaKey(*platform, key);
        platform->runtime.mainLoop->post([done = std::move(done), error = std::move(error)] { done(error); });
    });
}

ErrorText postMediaKey(const PlatformBundle& platform, MediaKey key) {
    if (!platform.accessibility || !platform.accessibility->isProcessTrusted()) return "Accessibility not allowed";
    if (!platform.keys) return "cannot create event";
    constexpr std::int16_t kAuxControlButtons = 8;
    // Widened to 64 bits before the shift; key value 0 gives 16, and the two events carry 0x100A00
    // and 0x100B00.
    const std::int64_t type = 16 + static_cast<std::int64_t>(key);
    if (!platform.keys->postSystemDefined(kAuxControlButtons, 0xA00, (type << 16) | 0xA00, -1)) return "cannot create event";
    // Posted only when the first event went through; a failure of either gives the same error.
    if (!platform.keys->postSystemDefined(kAuxControlButtons, 0xB00, (type << 16) | 0xB00, -1)) return "cannot create event";
    return std::nullopt;
}

}  // namespace brevanto::mac
