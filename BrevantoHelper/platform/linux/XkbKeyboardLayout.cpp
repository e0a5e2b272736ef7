#include "platform/linux/XkbKeyboardLayout.h"

#include <fstream>

#include <xkbcommon/xkbcommon.h>

#include "platform/linux/MacKeyCodes.h"

namespace brevanto {

struct XkbKeyboardLayout::Keymap {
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
    keymap_->context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!keymap_->context) return;
    xkb_context_set_log_level(keymap_->context, XKB_LOG_LEVEL_CRITICAL);
    const xkb_rule_names rules{names.rules.c_str(), names.model.c_str(), names.layout.c_str(), names.variant.c_str(),
                               nullptr};
    keymap_->keymap = xkb_keymap_new_from_names(keymap_->context, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap_->keymap) return;
    keymap_->shift = maskOf(keymap_->keymap, XKB_MOD_NAME_SHIFT);
    keymap_->numLock = maskOf(keymap_->keymap, XKB_MOD_NAME_NUM);
}

XkbKeyboardLayout::~XkbKeyboardLayout() = default;

bool XkbKeyboardLayout::usable() const { return keymap_->keymap != nullptr; }

std::optional<std::string> XkbKeyboardLayout::translate(std::uint16_t keyCode, bool shift) const {
    if (!keymap_->keymap) return std::nullopt;
    const auto evdev = evdevCode(keyCode);
    if (!evdev) return std::nullopt;
    xkb_state* state = xkb_state_new(keymap_->keymap);
    if (!state) return std::nullopt;
    xkb_state_update_mask(state, shift ? keymap_->shift : 0, 0, keymap_->numLock, 0, 0, 0);
    char text[64];
    const int length = xkb_state_key_get_utf8(state, *evdev + 8, text, sizeof text);
    xkb_state_unref(state);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace brevanto
