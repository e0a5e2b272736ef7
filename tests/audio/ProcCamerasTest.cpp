// The cameras as /dev, /sys and /proc show them, on a folder laid out like the root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audio/CallMonitor.h"
#include "platform/linux/ProcCameras.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Lays out a throwaway folder with dev, sys and proc subtrees, points ProcCameras at it and checks
// its answers through raw property calls and through CallMonitor. The fixture's constructor makes
// the devices; a test then has to create the camera object before calling cameraNames, which hands
// the fixture's pointer to a new monitor. A camera counts as held once a numbered process folder
// has an fd link to its device path.
constexpr AudioPropertyAddress kRunning = audiohal::address(audiohal::runningSomewhere);

class ProcCamerasTest : public ::testing::Test {
protected:
    ProcCamerasTest() {
        // mkdtemp writes the final name over the six X's, so the pattern has to be a writable
        // string.
        std::string pattern = (fs::temp_directory_path() / "brevanto-cameras.XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        // Just video0 and video2 are cameras here: "video" lacks a number, "videox" has a letter
        // in its place and "null" is another device.
        for (const char* device : {"video0", "video2", "video", "videox", "null"}) touch(root / "dev" / device);
        write(root / "sys/class/video4linux/video0/name", "Integrated Camera: Integrated C\n");
        link("100", "3", "/dev/null");
        link("self", "4", "/dev/video0");  // not a process folder
    }
    ~ProcCamerasTest() override { fs::remove_all(root); }

    static void touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file).flush();
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // The target is stored as text without the root in front, and the device need not exist on
    // this machine.
    void link(const std::string& pid, const std::string& fd, const std::string& target) {
        fs::create_directories(root / "proc" / pid / "fd");
        fs::create_symlink(target, root / "proc" / pid / "fd" / fd);
    }

    std::vector<std::string> cameraNames() {
        audio::CallMonitor::Services services;
        services.cameras = cameras;
        services.mainLoop = ManualLoop::create();
        return std::make_shared<audio::CallMonitor>(services)->cameraNames();
    }

    fs::path root;
    std::shared_ptr<ProcCameras> cameras = nullptr;
};

TEST_F(ProcCamerasTest, ListsTheVideoDevicesAndWhetherAProcessHoldsThem) {
    cameras = std::make_shared<ProcCameras>(root);
    std::uint32_t size = 0;
    ASSERT_EQ(cameras->getPropertyDataSize(audiohal::systemObject, audiohal::kDevices, size), 0);
    // Sizes are in bytes, four to an id: two cameras give 8 bytes and two ids.
    std::vector<std::uint32_t> ids(size / 4);
    ASSERT_EQ(cameras->getPropertyData(audiohal::systemObject, audiohal::kDevices, size, ids.data()), 0);
    EXPECT_THAT(ids, ElementsAre(ProcCameras::cameraID(0), ProcCameras::cameraID(2)));

    EXPECT_TRUE(cameraNames().empty()) << "nobody holds a camera";
    link("200", "7", "/dev/video2");
    EXPECT_THAT(cameraNames(), ElementsAre("camera")) << "video2 has no name";
    link("300", "5", "/dev/video0");
    // The order follows the device numbers, not the order in which the links were made.
    EXPECT_THAT(cameraNames(), ElementsAre("Integrated Camera: Integrated C", "camera"));
}

TEST_F(ProcCamerasTest, UnknownObjectsAndPropertiesAnswerWithTheirStatus) {
    cameras = std::make_shared<ProcCameras>(root);
    std::uint32_t value = 0;
    std::uint32_t size = sizeof(value);
    // video1 does not exist, so the object is refused; video2 exists without a name file, so just
    // the property is.
    EXPECT_EQ(cameras->getPropertyData(ProcCameras::cameraID(1), kRunning, size, &value), audiohal::badObject);
    EXPECT_FALSE(cameras->hasProperty(ProcCameras::cameraID(2), audiohal::address(audiohal::name)));
    std::optional<std::string> name;
    EXPECT_EQ(cameras->getStringProperty(ProcCameras::cameraID(2), audiohal::address(audiohal::name), name),
              audiohal::unknownProperty);
    EXPECT_EQ(cameras->getStringProperty(ProcCameras::cameraID(0), audiohal::address(audiohal::name), name), 0);
    EXPECT_EQ(name, "Integrated Camera: Integrated C");
    EXPECT_EQ(cameras->getPropertyData(ProcCameras::cameraID(0), kRunning, size, &value), 0);
    EXPECT_EQ(value, 0u);
}

TEST_F(ProcCamerasTest, AMachineWithoutVideoDevicesHasNoCameras) {
    cameras = std::make_shared<ProcCameras>(root / "nowhere");
    // Starts at 99 so that the 0 below must come from the call.
    std::uint32_t size = 99;
    EXPECT_EQ(cameras->getPropertyDataSize(audiohal::systemObject, audiohal::kDevices, size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(cameraNames().empty());
}

}  // namespace
}  // namespace brevanto::testing
