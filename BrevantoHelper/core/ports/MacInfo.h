#pragma once

#include <string>

namespace brevanto {

// The machine's model display name, computed once and kept.
class MacInfo {
public:
    virtual ~MacInfo() = default;

    virtual std::string modelName() const = 0;
};

}  // namespace brevanto
