#pragma once

#include <filesystem>
#include <string>

#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

// What makes the demo world of BREVANTO_SIMULATED_DESKTOP=1 worth watching, on top of its seed.
struct DemoLife {
    // Where the installed apps' folders are laid out for the scan to find; empty: none listed.
    std::filesystem::path appsRoot;
    // A call under way from the start: "teams", "zoom" or "meet"; empty: none. The phone
    // ends it with its leave action.
    std::string call;
};

// The demo's apps, installed in the folders under `root` (each with its drawn icon), among
// them the ones that run, the players and the call apps.
void seedDemoApps(const SimulatedDesktopPtr& world, const std::filesystem::path& root);

// A call in `app` ("teams", "zoom" or "meet") that has the microphone; false for any other name.
bool seedDemoCall(const SimulatedDesktopPtr& world, const std::string& app);

// Music's sound while it plays, in real time on the world's main loop: a beat of 120 a minute
// over a soft chord, handed to the level meter's capture in blocks of 512 frames at 48 kHz.
// When a track has played to its end, Music goes on to the next.
void playDemoSound(const SimulatedDesktopPtr& world);

// Everything above, as `life` asks.
void bringDemoToLife(const SimulatedDesktopPtr& world, const DemoLife& life);

}  // namespace brevanto
