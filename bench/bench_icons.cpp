// App icons: a first iconGet's work (the catalog's lookup, one read of the file, decoding,
// scaling, encoding) against decoding, scaling and encoding the same file directly; the kept
// answer; and another phone's ping while one phone fetches icons, against the same ping while
// nobody does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "InProcessHelper.h"
#include "core/ports/MacExtras.h"
#include "mac/AppIcons.h"
#include "platform/PlatformBundle.h"
#include "platform/RgbaImage.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/XdgAppCatalog.h"

namespace brevanto::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kApps = 40;
constexpr int kEdge = 256;  // the size themes ship app icons at beside 96 (128 when there is one)

bool quick() {
    const char* value = std::getenv("BREVANTO_BENCH_QUICK");
    return value && std::string(value) == "1";
}

std::string appID(int i) { return "org.example.Icon" + std::to_string(i) + ".desktop"; }

// Entries with icons in hicolor's 256x256 folder under a scratch XDG_DATA_HOME: shaded discs
// on a transparent ground, compressing about as well as drawn app icons do.
const fs::path& iconFolder() {
    static ScratchHome home;
    static const fs::path folder = [] {
        const fs::path data = home.root() / "data";
        const fs::path icons = data / "icons/hicolor/256x256/apps";
        fs::create_directories(data / "applications");
        fs::create_directories(icons);
        fs::create_directories(home.root() / "none");
        setenv("XDG_DATA_DIRS", (home.root() / "none").c_str(), 1);
        for (int i = 0; i < kApps; ++i) {
            std::ofstream(data / "applications" / appID(i))
                << "[Desktop Entry]\nType=Application\nName=Icon " << i << "\nExec=true\nIcon=app-" << i << "\n";
            RgbaImage image;
            image.width = image.height = kEdge;
            image.pixels.resize(static_cast<std::size_t>(kEdge) * kEdge * 4);
            for (int y = 0; y < kEdge; ++y) {
                for (int x = 0; x < kEdge; ++x) {
                    auto* p = &image.pixels[(static_cast<std::size_t>(y) * kEdge + x) * 4];
                    const double r = std::hypot(x - kEdge / 2.0, y - kEdge / 2.0) / (kEdge / 2.0);
                    p[0] = static_cast<std::uint8_t>((x + i * 13) & 0xFF);
                    p[1] = static_cast<std::uint8_t>((y + i * 29) & 0xFF);
                    p[2] = static_cast<std::uint8_t>(255 * std::min(1.0, r));
                    p[3] = r > 1.0 ? 0 : static_cast<std::uint8_t>(255 * (1.0 - 0.5 * r));
                }
            }
            std::ofstream(icons / ("app-" + std::to_string(i) + ".png"), std::ios::binary) << *encodePNG(image);
        }
        return icons;
    }();
    return folder;
}

std::shared_ptr<PlatformBundle> platformWithApps(const MainLoopPtr& main) {
    iconFolder();
    auto platform = basicPlatform(Runtime::real(main));
    platform->appCatalog = std::make_shared<XdgAppCatalog>(main, nullptr);
    return platform;
}

void BM_IconDirect(benchmark::State& state) {
    const fs::path folder = iconFolder();
    int i = 0;
    for (auto _ : state) {
        const fs::path file = folder / ("app-" + std::to_string(i++ % kApps) + ".png");
        std::ifstream in(file, std::ios::binary);
        std::string bytes(fs::file_size(file), '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const auto image = decodePNG(bytes);
        if (!image) return state.SkipWithError("no icon");
        benchmark::DoNotOptimize(encodePNG(scaledImage(*image, 96, 96)));
    }
}
BENCHMARK(BM_IconDirect)->Unit(benchmark::kMicrosecond);

// A fresh cache each time: the first iconGet of an app.
void BM_IconCold(benchmark::State& state) {
    LoopThread main("main");
    const auto platform = platformWithApps(main.loop);
    int i = 0;
    for (auto _ : state) {
        mac::AppIconCache cache;
        if (!cache.png(*platform, appID(i++ % kApps), 96)) return state.SkipWithError("no icon");
    }
}
BENCHMARK(BM_IconCold)->Unit(benchmark::kMicrosecond);

void BM_IconWarm(benchmark::State& state) {
    LoopThread main("main");
    const auto platform = platformWithApps(main.loop);
    mac::AppIconCache cache;
    for (int i = 0; i < kApps; ++i) cache.png(*platform, appID(i), 96);
    int i = 0;
    for (auto _ : state) {
        if (!cache.png(*platform, appID(i++ % kApps), 96)) return state.SkipWithError("no icon");
    }
    if (cache.draws() != kApps) state.SkipWithError("kept icons were drawn again");
}
BENCHMARK(BM_IconWarm)->Unit(benchmark::kMicrosecond);

// Icons drawn anew for every request, as a phone's first look at the app list does them.
class UncachedIcons final : public MacExtras {
public:
    explicit UncachedIcons(PlatformPtr platform) : platform_(std::move(platform)) {}
    ErrorText postMediaKey(MediaKey) override { return std::string("not here"); }
    std::optional<codec::Bytes> appIconPNG(const std::string& bundleID, int size) override {
        return mac::appIconPNG(*platform_, bundleID, size);
    }

private:
    PlatformPtr platform_;
};

// Phone B pings one request at a time; in alternating chunks phone A fetches icons without
// pause (ours) or stays quiet (floor). Both chunks' latencies are B's. With the argument 1 the
// model's background work runs as main-loop jobs, as icons were drawn before: the reference.
void BM_PingWhileIconsFetched(benchmark::State& state) {
    const bool drawnOnMain = state.range(0) == 1;
    iconFolder();
    const auto phones = makePhones(2);
    std::shared_ptr<PlatformBundle> platform;
    InProcessHelper helper(phones, MainLoopKind::ownThread, [&](HelperEnvironment& environment) {
        platform = platformWithApps(environment.mainLoop);
        environment.controllers.macExtras = [platform](const MainLoopPtr&) { return std::make_shared<UncachedIcons>(platform); };
        if (drawnOnMain) environment.backgroundPool = std::make_shared<ExecutorPool>(environment.mainLoop);
    });
    // Each phone on loops of its own: the fetcher's decoding must not hold up the pinger here.
    auto fetcher = connectPhone(SerialQueue::create("fetcher.loop"), helper.port(), phones[0].id, phones[0].key,
                                SerialQueue::create("fetcher.channel"));
    auto pinger = connectPhone(SerialQueue::create("pinger.loop"), helper.port(), phones[1].id, phones[1].key,
                               SerialQueue::create("pinger.channel"));
    ask(*fetcher, msg::hello{phones[0].id, "Bench iPhone"});
    ask(*pinger, msg::hello{phones[1].id, "Bench iPhone"});
    const Message first = ask(*fetcher, msg::iconGet{appID(0)});
    if (!first.get<msg::icon>() || !first.get<msg::icon>()->png) return state.SkipWithError("no icon over the wire");
    state.counters["icon_bytes"] = static_cast<double>(first.get<msg::icon>()->png->size());

    const int chunk = quick() ? 100 : 400;
    const int chunks = quick() ? 4 : 10;
    std::vector<double> quiet, busy;
    std::atomic<bool> fetching{false};
    std::atomic<bool> done{false};
    std::atomic<long> fetched{0};
    std::thread fetch([&] {
        int i = 0;
        while (!done) {
            if (!fetching) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            ask(*fetcher, msg::iconGet{appID(i++ % kApps)});
            ++fetched;
        }
    });
    for (auto _ : state) {
        for (int c = 0; c < chunks; ++c) {
            const bool withIcons = c % 2 == 1;
            fetching = withIcons;
            if (withIcons) {
                const long before = fetched;
                while (fetched < before + 2) std::this_thread::yield();  // the fetches are under way
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last fetch has ended
            }
            auto& into = withIcons ? busy : quiet;
            for (int k = 0; k < chunk; ++k) {
                const auto start = Clock::now();
                ask(*pinger, msg::ping{});
                into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
    }
    done = true;
    fetch.join();
    state.counters["floor_p50_us"] = percentile(quiet, 50);
    state.counters["floor_p99_us"] = percentile(quiet, 99);
    state.counters["ours_p50_us"] = percentile(busy, 50);
    state.counters["ours_p99_us"] = percentile(busy, 99);
    state.counters["ratio_p99"] = percentile(busy, 99) / percentile(quiet, 99);
    state.counters["icons_fetched"] = static_cast<double>(fetched.load());
    fetcher->close();
    pinger->close();
}
BENCHMARK(BM_PingWhileIconsFetched)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brevanto::bench

BENCHMARK_MAIN();
