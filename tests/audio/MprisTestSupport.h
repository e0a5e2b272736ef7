#pragma once

// Stand-in MPRIS players for tests on a private session bus (with-mpris-bus.sh): each one is a
// process of its own, started with an argument vector and ended by its PID.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/MprisPlayers.h"

extern char** environ;

namespace brevanto::testing {

inline bool onPrivateBus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// A temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brevanto-mpris.XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One stand-in player process; ended by PID when it goes out of scope or on stop().
class StandIn {
public:
    StandIn(const std::string& name, std::vector<std::string> options, const std::filesystem::path& folder)
        : journal_(folder / (name + ".journal")) {
        std::vector<std::string> argv = {BREVANTO_MPRIS_STANDIN, "--name", name, "--journal", journal_.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~StandIn() { stop(); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool started() const { return pid_ > 0; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        std::ifstream in(journal_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    pid_t pid_ = -1;
    std::filesystem::path journal_;
};

// Waits (bounded) for what the players' changes make true.
class ChangeWaiter {
public:
    explicit ChangeWaiter(const std::shared_ptr<MprisPlayers>& players)
        : state_(std::make_shared<State>()),
          subscription_(players->observe([state = state_](const MprisChange&) {
              std::lock_guard guard(state->lock);
              ++state->changes;
              state->changed.notify_all();
          })) {}

    // True once `condition` holds; checked at every change and at least every 50 ms.
    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::unique_lock guard(state_->lock);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            state_->changed.wait_for(guard, std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        int changes = 0;
    };
    std::shared_ptr<State> state_;
    Subscription subscription_;
};

inline bool listed(const MprisPlayers& players, const std::string& busName) {
    for (const auto& name : players.players())
        if (name == busName) return true;
    return false;
}

}  // namespace brevanto::testing
