#pragma once

#include <filesystem>

namespace brevanto {

// Shows files and folders to the user in the desktop's file manager. Both calls return at
// once; a failure is silent.
class Workspace {
public:
    virtual ~Workspace() = default;

    // Opens a file manager window with `file` selected.
    virtual void revealFile(const std::filesystem::path& file) = 0;
    // Opens `folder` in the file manager.
    virtual void openFolder(const std::filesystem::path& folder) = 0;
};

}  // namespace brevanto
