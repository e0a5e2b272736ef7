#pragma once

// For tests that run under with-pulseaudio.sh: the private server's own tool, and its PID.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/PosixProcessLauncher.h"

namespace brevanto::testing {

// What `pactl <args>` prints, run by argument vector against PULSE_SERVER.
inline std::string pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    PosixProcessLauncher launcher;
    LaunchOptions options;
    options.captureOutput = true;
    auto launched = launcher.launch(args, options);
    if (!launched.process) {
        ADD_FAILURE() << "pactl did not start: " << launched.error.value_or("?");
        return {};
    }
    const ExitStatus status = launched.process->wait();
    EXPECT_TRUE(status.succeeded()) << "pactl " << args.at(1) << " ended with " << status.code;
    std::string text = launched.process->output();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The private server's PID, which the wrapper exports; 0 outside it.
inline int pulseDaemonPID() {
    const char* text = std::getenv("BREVANTO_PULSE_PID");
    return text ? std::atoi(text) : 0;
}

// Ends the private server and starts it again on the same socket, through the wrapper;
// returns once the new server answers.
inline bool restartPulseServer() {
    const char* wrapper = std::getenv("BREVANTO_PULSE_WRAPPER");
    if (!wrapper) {
        ADD_FAILURE() << "BREVANTO_PULSE_WRAPPER is not set";
        return false;
    }
    PosixProcessLauncher launcher;
    auto launched = launcher.launch({wrapper, "--restart"}, LaunchOptions{});
    if (!launched.process) {
        ADD_FAILURE() << "the restart did not start: " << launched.error.value_or("?");
        return false;
    }
    return launched.process->wait().succeeded();
}

// Polls a real service's state until `condition` holds, for at most 5 s.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The index pactl lists for a sink or source name.
inline std::uint32_t indexOf(const std::string& kind, const std::string& name) {
    const std::string list = pactl({"list", "short", kind});
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find('\n', at);
        if (end == std::string::npos) end = list.size();
        const std::string line = list.substr(at, end - at);
        const auto tab = line.find('\t');
        if (tab != std::string::npos && line.compare(tab + 1, name.size() + 1, name + "\t") == 0) {
            return std::uint32_t(std::stoul(line.substr(0, tab)));
        }
        at = end + 1;
    }
    ADD_FAILURE() << "no " << kind << " named " << name;
    return 0;
}

// The server as the wrapper made it, whatever an earlier test changed.
inline void resetPulseServer() {
    pactl({"set-default-sink", "speakers"});
    pactl({"set-default-source", "mic"});
    for (const char* sink : {"speakers", "headset"}) {
        pactl({"set-sink-mute", sink, "0"});
        pactl({"set-sink-volume", sink, "50%"});
    }
    pactl({"set-source-mute", "mic", "0"});
}

}  // namespace brevanto::testing
