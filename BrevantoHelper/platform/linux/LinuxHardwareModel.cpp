/*
 * Reads the machine's model from two small kernel files; an unreadable one gives none for the
 * product name and an empty string for the identifier.
 */
#include "platform/linux/LinuxHardwareModel.h"

#include "support/FileIO.h"

namespace brevanto {

std::optional<std::string> LinuxHardwareModel::productName() const {
    std::string bytes;
    if (readWholeFile(roots_.proc / "device-tree" / "model", bytes) != ReadOutcome::read) return std::nullopt;
    // Returned as read, without trimming.
    return bytes;
}

std::string LinuxHardwareModel::modelIdentifier() const {
    std::string bytes;
    if (readWholeFile(roots_.sys / "class" / "dmi" / "id" / "product_name", bytes) != ReadOutcome::read) return {};
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
    return bytes;
}

}  // namespace brevanto
