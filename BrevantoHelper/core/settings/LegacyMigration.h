#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace brevanto {

class PairedDeviceStore;

// Moves the paired phones that the first helper versions kept in a JSON file
// ($XDG_DATA_HOME/Brevanto/helper-devices.json) into the paired-device store. The file is
// deleted only once every record in it is saved; otherwise it stays for the next start.
class LegacyMigration {
public:
    using LogFunction = std::function<void(std::string_view)>;

    // Never fails. Silent when the file cannot be read (usually: there is none); otherwise logs
    // one line per record that could not be saved and one summary line. A file that does not
    // decode is kept: it may hold keys that a corrected reader can still recover.
    static void run(const std::filesystem::path& file, const PairedDeviceStore& store, const LogFunction& log);
};

}  // namespace brevanto
