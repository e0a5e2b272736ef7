#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/CameraHal.h"

namespace brevanto {

// The cameras of this machine: the video devices /dev/videoN (id 2 + N), named by
// /sys/class/video4linux/videoN/name, in use while some process that the helper may look at
// holds one open (a /proc/<pid>/fd link to it). Every read looks at the files anew. `root`
// stands for "/" so that tests can give a folder laid out the same way.
class ProcCameras final : public CameraHal {
public:
    explicit ProcCameras(std::filesystem::path root = "/") : root_(std::move(root)) {}

    bool hasProperty(AudioObjectID object, const AudioPropertyAddress& address) override;
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                 std::uint32_t& size) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size,
                             void* data) override;
    OSStatus getStringProperty(AudioObjectID object, const AudioPropertyAddress& address,
                               std::optional<std::string>& value) override;

    static AudioObjectID cameraID(unsigned number) { return 2 + number; }

private:
    // The N of each /dev/videoN, in ascending order.
    std::vector<unsigned> numbers() const;
    std::optional<unsigned> numberOf(AudioObjectID object) const;
    std::optional<std::string> name(unsigned number) const;
    bool inUse(unsigned number) const;

    std::filesystem::path root_;
};

}  // namespace brevanto
