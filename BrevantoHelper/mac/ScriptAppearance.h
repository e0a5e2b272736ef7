#pragma once

#include <memory>
#include <string>

#include "platform/Appearance.h"
#include "platform/ScriptHost.h"

namespace brevanto::mac {

// The appearance set through System Events' dark-mode script, run in one go on the script host.
class ScriptAppearance final : public Appearance {
public:
    explicit ScriptAppearance(std::shared_ptr<ScriptHost> scripts) : scripts_(std::move(scripts)) {}

    // The script that makes the appearance dark (or light).
    static std::string darkModeScript(bool dark);

    AppearanceOutcome setDark(bool on) override;

private:
    std::shared_ptr<ScriptHost> scripts_;
};

}  // namespace brevanto::mac
