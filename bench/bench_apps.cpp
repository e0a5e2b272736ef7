// The installed-apps list over 500 generated desktop entries: the XDG catalog's first scan
// (cold) and its kept answer (warm), against GLib reading the same folder's entries itself.
#include <benchmark/benchmark.h>
#include <gio/gdesktopappinfo.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "platform/linux/XdgAppCatalog.h"

namespace brevanto::bench {
namespace {

namespace fs = std::filesystem;

// Three benchmarks share one generated folder, which the first call to applications() writes and
// later calls reuse. The GLib pass walks that folder directly, while the other two go through an
// XdgAppCatalog from catalog(), which makes sure the folder and XDG_DATA_DIRS are set up before
// the catalog is constructed. Each reports the number of apps from its last pass as the "apps"
// counter, so that the amounts of work can be compared.
constexpr int kEntries = 500;

// Entries under the scratch XDG_DATA_HOME; the system folders are an empty one.
const fs::path& applications() {
    static ScratchHome home;
    // The initializer runs once per process and uses home, so home has to be declared before it.
    static const fs::path folder = [] {
        const fs::path data = home.root() / "data";
        const fs::path apps = data / "applications";
        fs::create_directories(apps);
        fs::create_directories(home.root() / "none");
        setenv("XDG_DATA_DIRS", (home.root() / "none").c_str(), 1);
        // Every tenth entry is hidden: i = 0, 10, ... 490 gives 50 with NoDisplay, leaving 450 of
        // the 500 to show. Exec names a real program because GLib refuses an entry whose program
        // it cannot find.
        for (int i = 0; i < kEntries; ++i) {
            std::ofstream(apps / ("org.example.App" + std::to_string(i) + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=App " << i << "\nName[de]=Programm " << i
                << "\nComment=An app for the benchmark\nExec=true --app-" << i << " %U\nIcon=app-" << i
                << "\nCategories=Utility;\nTerminal=false\n" << (i % 10 == 0 ? "NoDisplay=true\n" : "");
        }
        return apps;
    }();
    return folder;
}

std::shared_ptr<XdgAppCatalog> catalog() {
    applications();
    return std::make_shared<XdgAppCatalog>(nullptr, nullptr);
}

void BM_AppsGlib(benchmark::State& state) {
    const fs::path folder = applications();
    std::size_t shown = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter holds one pass's count and not the sum over
        // iterations.
        shown = 0;
        GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
        while (const char* name = dir ? g_dir_read_name(dir) : nullptr) {
            if (!g_str_has_suffix(name, ".desktop")) continue;
            const std::string file = (folder / name).string();
            GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
            if (!info) continue;
            if (g_app_info_should_show(G_APP_INFO(info))) {
                benchmark::DoNotOptimize(g_app_info_get_name(G_APP_INFO(info)));
                ++shown;
            }
            g_object_unref(info);
        }
        if (dir) g_dir_close(dir);
    }
    state.counters["apps"] = static_cast<double>(shown);
}
BENCHMARK(BM_AppsGlib)->Unit(benchmark::kMicrosecond);

void BM_AppsCold(benchmark::State& state) {
    std::size_t shown = 0;
    for (auto _ : state) {
        // Construction and destruction of the catalog stay off the clock; a new one per iteration
        // keeps an earlier answer from being reused.
        state.PauseTiming();
        auto fresh = catalog();
        state.ResumeTiming();
        shown = fresh->installedApps().size();
        state.PauseTiming();
        fresh.reset();
        state.ResumeTiming();
    }
    state.counters["apps"] = static_cast<double>(shown);
}
BENCHMARK(BM_AppsCold)->Unit(benchmark::kMicrosecond);

void BM_AppsWarm(benchmark::State& state) {
    auto kept = catalog();
    // This untimed call pays for the scan, so the loop measures repeat calls only.
    std::size_t shown = kept->installedApps().size();
    for (auto _ : state) shown = kept->installedApps().size();
    state.counters["apps"] = static_cast<double>(shown);
    // A second scan would mean the loop had timed more than the kept answer, so the result is
    // reported as an error.
    if (kept->scans() != 1) state.SkipWithError("the folder was scanned again");
}
BENCHMARK(BM_AppsWarm)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brevanto::bench

BENCHMARK_MAIN();
