#include "platform/sim/SimulatedAppCatalog.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "platform/sim/SimulatedApps.h"

namespace brevanto {

namespace fs = std::filesystem;

namespace {

fs::path homeOf(const AppCatalogState& state) { return state.home.empty() ? state.root / "Users/user" : state.home; }

const AppCatalogState::Installed* findPath(const AppCatalogState& state, const fs::path& path) {
    const fs::path wanted = path.lexically_normal();
    for (const auto& entry : state.installed) {
        if (entry.path.lexically_normal() == wanted) return &entry;
    }
    return nullptr;
}

}  // namespace

std::vector<AppCatalog::Folder> SimulatedAppCatalog::applicationFolders() const {
    auto held = world_->lock();
    const auto& state = world_->part<AppCatalogState>(held);
    if (state.root.empty()) return {};
    return {{state.root / "Applications", true},
            {state.root / "Applications/Utilities", true},
            {state.root / "System/Applications", false},
            {state.root / "System/Applications/Utilities", true},
            {homeOf(state) / "Applications", true}};
}

std::optional<std::string> SimulatedAppCatalog::bundleIdentifier(const fs::path& path) const {
    auto held = world_->lock();
    const auto* entry = findPath(world_->part<AppCatalogState>(held), path);
    std::error_code error;
    if (!entry || entry->bundleID.empty() || !fs::is_directory(path, error)) return std::nullopt;
    return entry->bundleID;
}

std::string SimulatedAppCatalog::displayName(const fs::path& path) const {
    auto held = world_->lock();
    const auto* entry = findPath(world_->part<AppCatalogState>(held), path);
    if (entry && !entry->name.empty()) return entry->name;
    return path.filename().string();
}

std::optional<fs::path> SimulatedAppCatalog::urlForApplication(const std::string& bundleID) const {
    auto held = world_->lock();
    for (const auto& entry : world_->part<AppCatalogState>(held).installed) {
        std::error_code error;
        if (!entry.bundleID.empty() && entry.bundleID == bundleID && fs::is_directory(entry.path, error)) {
            return entry.path;
        }
    }
    return std::nullopt;
}

ErrorText SimulatedAppCatalog::openApplication(const fs::path& app) {
    std::string bundleID;
    std::string name;
    {
        auto held = world_->lock();
        const auto& state = world_->part<AppCatalogState>(held);
        if (state.openFailure) return state.openFailure;
        const auto* entry = findPath(state, app);
        if (!entry || entry->bundleID.empty()) return std::string("The application cannot be opened.");
        bundleID = entry->bundleID;
        name = entry->name.empty() ? app.stem().string() : entry->name;
    }
    SimulatedApps apps(world_);
    const auto running = apps.applications(bundleID);
    if (!running.empty()) {
        if (running.front().hidden) (void)apps.unhide(running.front().pid);
        (void)apps.activate(running.front().pid);
    } else {
        (void)apps.launch({bundleID, name, ActivationPolicy::regular, false, true});
    }
    return std::nullopt;
}

std::optional<RgbaImage> SimulatedAppCatalog::iconForFile(const fs::path& path, int pixels) const {
    auto held = world_->lock();
    const auto* entry = findPath(world_->part<AppCatalogState>(held), path);
    if (entry && entry->icon) return entry->icon;
    return genericIcon(entry ? entry->bundleID : path.string(), std::clamp(pixels, 16, 512));
}

bool SimulatedAppCatalog::openURL(const std::string& url) {
    std::string scheme = url.substr(0, url.find(':'));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto held = world_->lock();
    auto& state = world_->part<AppCatalogState>(held);
    if (!state.handledSchemes.count(scheme)) return false;
    state.openedURLs.push_back(url);
    return true;
}

void SimulatedAppCatalog::setRoot(const fs::path& root, const fs::path& home) {
    auto held = world_->lock();
    auto& state = world_->part<AppCatalogState>(held);
    state.root = root;
    state.home = home;
}

fs::path SimulatedAppCatalog::home() const {
    auto held = world_->lock();
    return homeOf(world_->part<AppCatalogState>(held));
}

void SimulatedAppCatalog::install(const fs::path& path, const std::string& bundleID, const std::string& name,
                                  std::optional<RgbaImage> icon) {
    auto held = world_->lock();
    auto& state = world_->part<AppCatalogState>(held);
    const fs::path full = path.is_absolute() ? path : state.root / path;
    std::error_code error;
    fs::create_directories(full, error);
    state.installed.push_back({full, bundleID, name, std::move(icon)});
}

std::vector<std::string> SimulatedAppCatalog::openedURLs() const {
    auto held = world_->lock();
    return world_->part<AppCatalogState>(held).openedURLs;
}

void SimulatedAppCatalog::setHandledSchemes(std::set<std::string> schemes) {
    auto held = world_->lock();
    world_->part<AppCatalogState>(held).handledSchemes = std::move(schemes);
}

void SimulatedAppCatalog::setOpenFailure(std::optional<std::string> description) {
    auto held = world_->lock();
    world_->part<AppCatalogState>(held).openFailure = std::move(description);
}

RgbaImage SimulatedAppCatalog::genericIcon(const std::string& bundleID, int pixels) {
    std::uint32_t hash = 0x811C9DC5u;
    for (unsigned char c : bundleID) hash = (hash ^ c) * 16777619u;
    const std::uint8_t red = static_cast<std::uint8_t>(64 + (hash & 0x7F));
    const std::uint8_t green = static_cast<std::uint8_t>(64 + ((hash >> 8) & 0x7F));
    const std::uint8_t blue = static_cast<std::uint8_t>(64 + ((hash >> 16) & 0x7F));

    RgbaImage image;
    image.width = image.height = pixels;
    image.pixels.assign(static_cast<std::size_t>(pixels) * pixels * 4, 0);
    const double inset = pixels * 0.1;
    const double radius = pixels * 0.18;
    const double low = inset + radius;
    const double high = pixels - inset - radius;
    for (int y = 0; y < pixels; ++y) {
        for (int x = 0; x < pixels; ++x) {
            const double cx = std::clamp(x + 0.5, low, high);
            const double cy = std::clamp(y + 0.5, low, high);
            const double distance = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            const double coverage = std::clamp(radius - distance + 0.5, 0.0, 1.0);
            auto* pixel = &image.pixels[(static_cast<std::size_t>(y) * pixels + x) * 4];
            pixel[0] = red;
            pixel[1] = green;
            pixel[2] = blue;
            pixel[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
        }
    }
    return image;
}

}  // namespace brevanto
