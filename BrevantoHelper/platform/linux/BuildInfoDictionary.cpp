/*
 * Answers two fixed keys with version strings set at compile time; a key that matches neither
 * exactly gets no value.
 */
#include "platform/linux/BuildInfoDictionary.h"

#include "BuildVersion.h"

namespace brevanto {

std::optional<InfoDictionary::Value> BuildInfoDictionary::value(std::string_view key) const {
    if (key == "CFBundleShortVersionString") return Value(std::string(BREVANTO_VERSION));
    if (key == "CFBundleVersion") return Value(std::string(BREVANTO_BUILD_NUMBER));
    return std::nullopt;
}

}  // namespace brevanto
