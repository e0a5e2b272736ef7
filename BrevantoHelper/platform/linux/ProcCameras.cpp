/*
 * Answers property queries in the style of the Mac's audio objects for Linux cameras, from the
 * device nodes, sysfs and the descriptor links under /proc. A camera's object ID is its video
 * number plus 2. The query methods first check the object and the property through numberOf() and
 * hasProperty(), then read the value. Nothing is cached, so a camera may come or go between asking
 * for a size and asking for the data.
 */
#include "platform/linux/ProcCameras.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

namespace brevanto {

using namespace audiohal;
namespace fs = std::filesystem;

namespace {

// "video12" -> 12; anything else (video, video1a, videox) -> none.
std::optional<unsigned> trailingNumber(const std::string& text, const std::string& prefix) {
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    unsigned value = 0;
    const char* first = text.data() + prefix.size();
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(first, last, value);
    // Refuses letters after the digits, and also a number too large for `unsigned`.
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

bool isPID(const std::string& text) {
    // The test for empty is needed because all_of() is true for an empty text.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<unsigned> ProcCameras::numbers() const {
    std::vector<unsigned> found;
    std::error_code error;
    // With error codes instead of exceptions, a missing or unreadable directory simply gives an
    // empty list.
    for (fs::directory_iterator it(root_ / "dev", error), end; !error && it != end; it.increment(error)) {
        if (auto number = trailingNumber(it->path().filename().string(), "video")) found.push_back(*number);
    }
    // Directory order is unspecified; sorting gives callers a stable one.
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<unsigned> ProcCameras::numberOf(AudioObjectID object) const {
    // Without this, ID 1 would wrap round to 4294967295. ID 2 is video0 and ID 14 is video12.
    if (object < 2) return std::nullopt;
    const unsigned number = object - 2;
    std::error_code error;
    // An ID kept from before a camera was unplugged gives none here.
    if (!fs::exists(root_ / "dev" / ("video" + std::to_string(number)), error)) return std::nullopt;
    return number;
}

std::optional<std::string> ProcCameras::name(unsigned number) const {
    std::ifstream file(root_ / "sys/class/video4linux" / ("video" + std::to_string(number)) / "name");
    std::string text;
    if (!file || !std::getline(file, text)) return std::nullopt;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

bool ProcCameras::inUse(unsigned number) const {
    // Without root_, because it is compared with the text stored in the link. The whole path must
    // match, so video1 is not taken for video12.
    const std::string device = "/dev/video" + std::to_string(number);
    std::error_code error;
    for (fs::directory_iterator proc(root_ / "proc", error), end; !error && proc != end; proc.increment(error)) {
        if (!isPID(proc->path().filename().string())) continue;
        // Another user's descriptors are not readable: such a process is simply not seen.
        std::error_code fdError;
        for (fs::directory_iterator fd(proc->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            // A descriptor may be closed, or its process may end, during the scan. Such errors
            // skip only that link or that process, and the search goes on.
            std::error_code linkError;
            const fs::path target = fs::read_symlink(fd->path(), linkError);
            if (!linkError && target == device) return true;
        }
    }
    return false;
}

bool ProcCameras::hasProperty(AudioObjectID object, const AudioPropertyAddress& a) {
    if (object == systemObject) return a == kDevices;
    auto number = numberOf(object);
    if (!number) return false;
    if (a == address(runningSomewhere)) return true;
    // Qualified because the member function name() hides the property constant here.
    if (a == address(audiohal::name)) return name(*number).has_value();
    return false;
}

OSStatus ProcCameras::getPropertyDataSize(AudioObjectID object, const AudioPropertyAddress& a, std::uint32_t& size) {
    // Tells an object that exists but lacks the property from one that does not exist.
    if (!hasProperty(object, a)) return object == systemObject || numberOf(object) ? unknownProperty : badObject;
    if (object == systemObject) {
        size = std::uint32_t(numbers().size() * sizeof(std::uint32_t));
        return noErr;
    }
    if (a == address(runningSomewhere)) {
        size = sizeof(std::uint32_t);
        return noErr;
    }
    return badPropertySize;  // a text: read with getStringProperty
}

OSStatus ProcCameras::getPropertyData(AudioObjectID object, const AudioPropertyAddress& a, std::uint32_t& size,
                                      void* data) {
    if (!hasProperty(object, a)) return object == systemObject || numberOf(object) ? unknownProperty : badObject;
    if (object == systemObject) {
        std::vector<std::uint32_t> ids;
        for (unsigned number : numbers()) ids.push_back(cameraID(number));
        // Writes only whole IDs that fit: with room for 10 bytes and three cameras, 10 / 4 gives 2
        // IDs, and `size` comes back as 8.
        const std::size_t count = std::min<std::size_t>(size / sizeof(std::uint32_t), ids.size());
        if (count > 0) std::memcpy(data, ids.data(), count * sizeof(std::uint32_t));
        size = std::uint32_t(count * sizeof(std::uint32_t));
        return noErr;
    }
    if (a != address(runningSomewhere)) return badPropertySize;
    // On entry `size` is the room in `data`, on return the bytes written.
    if (size < sizeof(std::uint32_t) || data == nullptr) return badPropertySize;
    const std::uint32_t running = inUse(*numberOf(object)) ? 1 : 0;
    std::memcpy(data, &running, sizeof(running));
    size = sizeof(running);
    return noErr;
}

OSStatus ProcCameras::getStringProperty(AudioObjectID object, const AudioPropertyAddress& a,
                                        std::optional<std::string>& value) {
    auto number = numberOf(object);
    if (!number) return badObject;
    // A property that exists but is no text gives badPropertySize, the counterpart of asking
    // getPropertyData() for the name.
    if (a != address(audiohal::name)) return hasProperty(object, a) ? badPropertySize : unknownProperty;
    auto text = name(*number);
    // The camera exists but its name can't be read; `value` is left as it was.
    if (!text) return unknownProperty;
    value = std::move(text);
    return noErr;
}

}  // namespace brevanto
