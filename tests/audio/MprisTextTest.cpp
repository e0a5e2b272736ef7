// The local cover files a player on this desktop may name, and which of them are read; no bus
// needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "MprisTestSupport.h"
#include "platform/LocalArtwork.h"

namespace brevanto {
namespace {

// Runs a table of URLs through readLocalArtwork with a 50-byte limit, against a temporary folder
// that holds a small file, an oversized one, a named pipe and a subfolder. Each row says whether
// bytes must come back, and a row that reads must give exactly JPEGDATA.
TEST(LocalArtwork, OnlyRegularLocalFilesWithinTheLimitAreRead) {
    testing::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const auto dir = folder.path();
    {
        // The name holds a space, so the %20 rows must be decoded to find it. Each stream is a
        // temporary that closes at its semicolon, so the bytes are written out before the first
        // read.
        std::ofstream(dir / "cover one.jpg", std::ios::binary) << "JPEGDATA";
        std::ofstream(dir / "big.jpg", std::ios::binary) << std::string(100, 'x');
    }
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    const std::string base = "file://" + dir.string();

    struct Case {
        std::string url;
        bool read;
    };
    const std::vector<Case> table = {
        {base + "/cover%20one.jpg", true},
        {"file://localhost" + dir.string() + "/cover%20one.jpg", true},
        {"FILE://" + dir.string() + "/cover%20one.jpg", true},
        {base + "/cover one.jpg", true},
        {"file://elsewhere" + dir.string() + "/cover%20one.jpg", false},
        {"https://covers.example/cover.jpg", false},
        {"file:cover.jpg", false},
        {"file://", false},
        {base + "/cover%20one.jpg%00.png", false},
        {base + "/cover%2", false},
        {base + "/cover%zzone.jpg", false},
        {base + "/cover%20one.jpg?size=2", false},
        {base + "/big.jpg", false},  // over the limit below
        {base + "/pipe", false},     // must not wait for a writer
        {base + "/folder", false},
        {base + "/missing.jpg", false},
        {"file:///dev/zero", false},
    };
    for (const auto& row : table) {
        const auto bytes = readLocalArtwork(row.url, 50);
        EXPECT_EQ(bytes.has_value(), row.read) << row.url;
        // A row that wrongly gives nothing has failed just above; this guard keeps the empty
        // optional from being dereferenced.
        if (bytes && row.read) {
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "JPEGDATA") << row.url;
        }
    }
}

}  // namespace
}  // namespace brevanto
