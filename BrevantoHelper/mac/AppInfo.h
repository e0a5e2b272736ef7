#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports/AppInfo.h"
#include "platform/InfoDictionary.h"

namespace brevanto::mac {

// The helper's version and build from its info dictionary, read afresh on every use.
class AppInfo final : public brevanto::AppInfo {
public:
    explicit AppInfo(std::shared_ptr<const InfoDictionary> info) : info_(std::move(info)) {}

    // "CFBundleShortVersionString" when it is text, else "0".
    std::string version() const override;
    // "CFBundleVersion" when it is text holding a decimal integer.
    std::optional<std::int64_t> build() const override;

    // An optional "+" or "-" and one or more decimal digits, nothing else, within 64 bits.
    static std::optional<std::int64_t> parseBuild(std::string_view text);

private:
    std::shared_ptr<const InfoDictionary> info_;
};

}  // namespace brevanto::mac
