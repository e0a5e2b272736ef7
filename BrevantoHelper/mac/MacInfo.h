#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/ports/MacInfo.h"
#include "platform/HardwareModelSource.h"

namespace brevanto::mac {

// The model as people name it ("MacBook Pro", "Mac mini"), worked out on first use and kept.
class MacInfo final : public brevanto::MacInfo {
public:
    explicit MacInfo(std::shared_ptr<const HardwareModelSource> source) : source_(std::move(source)) {}

    std::string modelName() const override;

    // The firmware's product name without its parenthesised suffix, else the name the
    // model identifier's prefix gives. Never fails.
    static std::string readModelName(const HardwareModelSource& source);
    // The first row of the prefix table that `identifier` starts with; "Mac" when none does.
    static std::string nameForIdentifier(std::string_view identifier);

private:
    std::shared_ptr<const HardwareModelSource> source_;
    mutable std::once_flag once_;
    mutable std::string name_;
};

}  // namespace brevanto::mac
