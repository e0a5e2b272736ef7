/*
 * Finds the bundle folder and the files in it. The executable's folder and the folder of this
 * code's object file give the candidate places, find() takes the first that holds the bundle, and
 * module() keeps that path for the rest of the process. Path errors count as "not there"; only
 * require() turns a failed search into an abort.
 */
#include "ResourceBundle.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace brevanto {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> executableDir() {
    std::error_code error;
    // On Linux this link names the running executable, whatever the current folder is.
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

// The folder of the object file that holds this code: the executable itself when the kit is
// linked statically.
std::optional<fs::path> codeDir() {
    Dl_info info{};
    // dladdr returns 0 on failure; the function passes its own address to learn which object
    // contains it.
    if (dladdr(reinterpret_cast<const void*>(&codeDir), &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
    std::error_code error;
    fs::path object = fs::canonical(info.dli_fname, error);
    if (error) return std::nullopt;
    return object.parent_path();
}

bool isFolder(const fs::path& path) {
    std::error_code error;
    // With an error code, the check gives false instead of throwing, for example on an unreadable
    // parent.
    return fs::is_directory(path, error);
}

bool isFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

}  // namespace

const fs::path& ResourceBundle::module() {
    // Static initialization runs once even with several threads, so the returned reference stays
    // valid.
    static const fs::path bundle = require(candidates());
    return bundle;
}

std::vector<fs::path> ResourceBundle::candidates() { return candidatesFor(executableDir(), codeDir()); }

std::vector<fs::path> ResourceBundle::candidatesFor(const std::optional<fs::path>& exeDir,
                                                    const std::optional<fs::path>& codeDir) {
    std::vector<fs::path> places;
    // Purely textual: /opt/app/bin becomes /opt/app/share/brevanto without touching the disk.
    if (exeDir) places.push_back((*exeDir / ".." / "share" / "brevanto").lexically_normal());
    if (codeDir) places.push_back(*codeDir);
    if (exeDir) places.push_back(*exeDir);
    return places;
}

std::optional<fs::path> ResourceBundle::find(const std::vector<fs::path>& candidates) {
    for (const fs::path& place : candidates) {
        const fs::path bundle = place / kName;
        if (isFolder(bundle)) return bundle;
    }
    return std::nullopt;
}

fs::path ResourceBundle::require(const std::vector<fs::path>& candidates) {
    if (auto bundle = find(candidates)) return *bundle;
    std::fputs("unable to find bundle named BrevantoPackages_BrevantoUI\n", stderr);
    std::fflush(stderr);
    std::abort();
}

std::optional<fs::path> ResourceBundle::resource(const fs::path& bundle, const std::string& name,
                                                 const std::string& extension, const std::string& subfolder) {
    const std::string file = name + "." + extension;
    // For "Geist", "ttf" and "Fonts" this tries Fonts/Geist.ttf, then Geist.ttf.
    if (fs::path inFolder = bundle / subfolder / file; isFile(inFolder)) return inFolder;
    if (fs::path atTop = bundle / file; isFile(atTop)) return atTop;
    return std::nullopt;
}

}  // namespace brevanto
