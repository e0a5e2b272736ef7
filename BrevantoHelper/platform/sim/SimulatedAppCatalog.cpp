/*
 * Stands in for the system's app catalog: it finds installed apps, opens them and answers for
 * links. The installed list, prepared failures, delays and journals live in AppCatalogState inside
 * the world, so catalogs on the same world share them. An open request is journalled and judged at
 * once, then a delayed job launches the app through SimulatedApps and answers the caller. The lock
 * is let go before sleeping, launching or calling back. Set the root before installing relative
 * bundles, since their full paths are fixed at that moment.
 */
#include "platform/sim/SimulatedAppCatalog.h"
#include "platform/sim/SimulatedBlockingCalls.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>

#include "platform/sim/SimulatedApps.h"

namespace brevanto {

namespace fs = std::filesystem;

namespace {

fs::path homeOf(const AppCatalogState& state) { return state.home.empty() ? state.root / "Users/user" : state.home; }

// Folds "." and ".." by text alone, without asking the disk, so links are not followed:
// "/r/Apps/../Apps/X.app" becomes "/r/Apps/X.app".
std::string normal(const fs::path& path) { return path.lexically_normal().string(); }

}  // namespace

// Compares the path exactly, and the first entry wins when two share one. The pointer goes into
// the vector, so use it only while the lock is held and nothing is installed.
const AppCatalogState::Installed* AppCatalogState::byPath(const std::string& path) const {
    for (const auto& app : installed) {
        if (app.path == path) return &app;
    }
    return nullptr;
}

std::optional<std::string> SimulatedAppCatalog::applicationPath(const std::string& bundleID) {
    auto held = world_->lock();
    for (const auto& app : world_->part<AppCatalogState>(held).installed) {
        if (!app.bundleID.empty() && app.bundleID == bundleID) return app.path;
    }
    return std::nullopt;
}

void SimulatedAppCatalog::openApplication(const std::string& path, Opened done) {
    noteBlockingCall(*world_, "catalog.open");
    open(path, std::move(done), true);
}

void SimulatedAppCatalog::openApplicationInBackground(const std::string& path, Opened done) {
    open(path, std::move(done), false);
}

void SimulatedAppCatalog::open(const std::string& path, Opened done, bool activate) {
    std::optional<std::string> error;
    Duration delay;
    {
        auto held = world_->lock();
        auto& state = world_->part<AppCatalogState>(held);
        (activate ? state.opened : state.openedInBackground).push_back(path);
        delay = state.openDelay;
        // A prepared failure comes before the lookup, so it also works for an installed app. The
        // outcome is settled now: an app installed during the delay still answers the error, and
        // the path is in the journal either way.
        if (auto failing = state.openErrors.find(path); failing != state.openErrors.end()) {
            error = failing->second;
        } else if (!state.byPath(path)) {
            error = "The application cannot be found.";
        }
    }
    // The job holds copies and not this catalog, which may be gone by then; done is called on
    // failure too.
    world_->later(delay, [path, error, activate, done = std::move(done)](SimulatedDesktop& world) {
        if (!error) launch(world, path, activate);
        done(error);
    });
}

std::vector<std::string> SimulatedAppCatalog::openedInBackground() const {
    auto held = world_->lock();
    return world_->part<AppCatalogState>(held).openedInBackground;
}

bool SimulatedAppCatalog::launch(SimulatedDesktop& world, const std::string& path, bool inFront) {
    AppCatalogState::Installed app;
    std::function<void(SimulatedDesktop&)> effect;
    {
        // Copies the entry and its effect, so nothing points into the state once the lock is free
        // and the effect may change the catalog.
        auto held = world.lock();
        auto& state = world.part<AppCatalogState>(held);
        const auto* found = state.byPath(path);
        if (!found) return false;
        app = *found;
        if (auto it = state.onLaunch.find(app.bundleID); it != state.onLaunch.end()) effect = it->second;
    }
    SimulatedApps apps(world.shared_from_this());
    if (const auto running = apps.applications(app.bundleID); !running.empty()) {
        if (inFront) {
            // unhide only shows after the effect delay, while activate shows a hidden app at once,
            // so the delayed unhide normally finds nothing left to do.
            if (running.front().hidden) (void)apps.unhide(running.front().pid);
            (void)apps.activate(running.front().pid);
        }
        return true;
    }
    const std::string name = app.name.empty() ? fs::path(app.path).stem().string() : app.name;
    apps.launch({app.bundleID, name, ActivationPolicy::regular, false, inFront});
    if (effect) effect(world);
    return true;
}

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
    const auto* entry = world_->part<AppCatalogState>(held).byPath(normal(path));
    std::error_code error;
    // The folder must also exist on disk, so an app registered by install alone can be found by
    // applicationPath and still have no id here. The error argument keeps is_directory from
    // throwing.
    if (!entry || entry->bundleID.empty() || !fs::is_directory(path, error)) return std::nullopt;
    return entry->bundleID;
}

std::string SimulatedAppCatalog::displayName(const fs::path& path) const {
    auto held = world_->lock();
    const auto* entry = world_->part<AppCatalogState>(held).byPath(normal(path));
    if (entry && !entry->name.empty()) return entry->name;
    return path.filename().string();
}

std::optional<RgbaImage> SimulatedAppCatalog::iconForFile(const fs::path& path, int pixels) const {
    auto held = world_->lock();
    const auto* entry = world_->part<AppCatalogState>(held).byPath(normal(path));
    if (entry && entry->icon) return entry->icon;
    // Only a drawn icon follows the requested size, held to 16 to 512 pixels; a stored icon is
    // returned at its own size. An unknown file is coloured by its path.
    return genericIcon(entry ? entry->bundleID : path.string(), std::clamp(pixels, 16, 512));
}

bool SimulatedAppCatalog::openURL(const std::string& url) {
    noteBlockingCall(*world_, "catalog.openURL");
    Duration time;
    {
        auto held = world_->lock();
        time = world_->part<AppCatalogState>(held).openURLTime;
    }
    if (time > Duration::zero()) world_->runtime().sleeper->sleep(time);
    std::string scheme = url.substr(0, url.find(':'));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto held = world_->lock();
    auto& state = world_->part<AppCatalogState>(held);
    if (!state.handledSchemes.count(scheme)) return false;
    state.openedURLs.push_back(url);
    return true;
}

// The path is kept as given, so it must already be in normal form for the lookups that normalise
// theirs to find it.
void SimulatedAppCatalog::install(const std::string& bundleID, const std::string& name, const std::string& path) {
    auto held = world_->lock();
    world_->part<AppCatalogState>(held).installed.push_back({bundleID, name, path, std::nullopt});
}

void SimulatedAppCatalog::installBundle(const fs::path& path, const std::string& bundleID, const std::string& name,
                                        std::optional<RgbaImage> icon) {
    auto held = world_->lock();
    auto& state = world_->part<AppCatalogState>(held);
    const fs::path full = path.is_absolute() ? path : state.root / path;
    std::error_code error;
    fs::create_directories(full, error);
    state.installed.push_back({bundleID, name, normal(full), std::move(icon)});
}

void SimulatedAppCatalog::failOpen(const std::string& path, const std::string& error) {
    auto held = world_->lock();
    world_->part<AppCatalogState>(held).openErrors[path] = error;
}

void SimulatedAppCatalog::onLaunch(const std::string& bundleID, std::function<void(SimulatedDesktop& world)> effect) {
    auto held = world_->lock();
    world_->part<AppCatalogState>(held).onLaunch[bundleID] = std::move(effect);
}

std::vector<std::string> SimulatedAppCatalog::opened() const {
    auto held = world_->lock();
    return world_->part<AppCatalogState>(held).opened;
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

void SimulatedAppCatalog::setHandledSchemes(std::set<std::string> schemes) {
    auto held = world_->lock();
    // Replaces the whole set, defaults included. Entries must be lower case, because openURL
    // lowers only the link's scheme.
    world_->part<AppCatalogState>(held).handledSchemes = std::move(schemes);
}

void SimulatedAppCatalog::setOpenURLTime(Duration time) {
    auto held = world_->lock();
    world_->part<AppCatalogState>(held).openURLTime = time;
}

std::vector<std::string> SimulatedAppCatalog::openedURLs() const {
    auto held = world_->lock();
    return world_->part<AppCatalogState>(held).openedURLs;
}

RgbaImage SimulatedAppCatalog::genericIcon(const std::string& bundleID, int pixels) {
    std::uint32_t hash = 0x811C9DC5u;
    // An FNV-1a hash, wrapping at 32 bits, so an id has the same colour in each run. The unsigned
    // char keeps bytes above 127 from being sign-extended.
    for (unsigned char c : bundleID) hash = (hash ^ c) * 16777619u;
    const auto red = static_cast<std::uint8_t>(64 + (hash & 0x7F));
    const auto green = static_cast<std::uint8_t>(64 + ((hash >> 8) & 0x7F));
    const auto blue = static_cast<std::uint8_t>(64 + ((hash >> 16) & 0x7F));

    RgbaImage image;
    image.width = image.height = pixels;
    image.pixels.assign(static_cast<std::size_t>(pixels) * pixels * 4, 0);
    // For 100 pixels the square runs from 10 to 90 with corner radius 18, and low and high are 28
    // and 72.
    const double inset = pixels * 0.1;
    const double radius = pixels * 0.18;
    const double low = inset + radius;
    const double high = pixels - inset - radius;
    for (int y = 0; y < pixels; ++y) {
        for (int x = 0; x < pixels; ++x) {
            // Clamping the pixel's centre to the inner square gives the point the radius is
            // measured from, so one formula yields straight sides and round corners.
            const double cx = std::clamp(x + 0.5, low, high);
            const double cy = std::clamp(y + 0.5, low, high);
            // The edge fades linearly over one pixel. On the middle row of the 100-pixel icon, x =
            // 10 is 17.5 away and gets 1, while x = 9 is 18.5 away and gets 0.
            const double coverage = std::clamp(radius - std::hypot(x + 0.5 - cx, y + 0.5 - cy) + 0.5, 0.0, 1.0);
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
