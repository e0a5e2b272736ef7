#pragma once

#include "platform/InfoDictionary.h"

namespace brevanto {

// The helper's info dictionary as the build made it: the project's version under
// "CFBundleShortVersionString" and the build number under "CFBundleVersion", both text.
class BuildInfoDictionary final : public InfoDictionary {
public:
    std::optional<Value> value(std::string_view key) const override;
};

}  // namespace brevanto
