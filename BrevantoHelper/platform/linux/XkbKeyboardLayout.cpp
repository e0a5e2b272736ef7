#include "platform/linux/XkbKeyboardLayout.h"

#include <fstream>
#include <mutex>

#include <xkbcommon/xkbcommon.h>

#include "platform/linux/MacKeyCodes.h"

namespace brevanto {

struct XkbKeyboardLayout::Keymap {
    Names names;
    std::once_flag compiled;
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_mod_mask_t shift = 0;
    xkb_mod_mask_t numLock = 0;

    ~Keymap() {
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
    }
};

namespace {

// KEY="value" or KEY=value, as the console's setup writes it.
std::string unquote(std::string value) {
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

xkb_mod_mask_t maskOf(xkb_keymap* keymap, const char* name) {
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
    return index == XKB_MOD_INVALID ? 0 : (xkb_mod_mask_t{1} << index);
}

}  // namespace

XkbKeyboardLayout::Names XkbKeyboardLayout::systemNames(const std::filesystem::path& file) {
    Names names;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = unquote(line.substr(equals + 1));
        if (key == "XKBLAYOUT" && !value.empty()) names.layout = value;
        if (key == "XKBVARIANT") names.variant = value;
    }
    return names;
}

XkbKeyboardLayout::XkbKeyboardLayout(const Names& names) : keymap_(std::make_unique<Keymap>()) {
    keymap_->names = names;
}

// Compiled on first use, not at start: it reads the xkb data and takes a few hundred KB.
const XkbKeyboardLayout::Keymap& XkbKeyboardLayout::compiled() const {
    Keymap& k = *keymap_;
    std::call_once(k.compiled, [&k] {
        k.context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        if (!k.context) return;
        xkb_context_set_log_level(k.context, XKB_LOG_LEVEL_CRITICAL);
        const xkb_rule_names rules{k.names.rules.c_str(), k.names.model.c_str(), k.names.layout.c_str(),
                                   k.names.variant.c_str(), nullptr};
        k.keymap = xkb_keymap_new_from_names(k.context, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!k.keymap) return;
        k.shift = maskOf(k.keymap, XKB_MOD_NAME_SHIFT);
        k.numLock = maskOf(k.keymap, XKB_MOD_NAME_NUM);
    });
    return k;
}

XkbKeyboardLayout::~XkbKeyboardLayout() = default;

bool XkbKeyboardLayout::usable() const { return compiled().keymap != nullptr; }

std::optional<std::string> XkbKeyboardLayout::translate(std::uint16_t keyCode, bool shift) const {
    const Keymap& k = compiled();
    if (!k.keymap) return std::nullopt;
    const auto evdev = evdevCode(keyCode);
    if (!evdev) return std::nullopt;
    xkb_state* state = xkb_state_new(k.keymap);
    if (!state) return std::nullopt;
    xkb_state_update_mask(state, shift ? k.shift : 0, 0, k.numLock, 0, 0, 0);
    char text[64];
    const int length = xkb_state_key_get_utf8(state, *evdev + 8, text, sizeof text);
    xkb_state_unref(state);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace brevanto
