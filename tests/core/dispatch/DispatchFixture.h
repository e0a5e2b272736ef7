#pragma once

// The dispatcher's test fixture: the world of DispatchWorld.h with the log captured.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "DispatchWorld.h"

namespace brevanto {
// Messages print as their JSON in test failures.
inline void PrintTo(const Message& message, std::ostream* out) { *out << encodeMessage(message); }
}  // namespace brevanto

namespace brevanto::testing {

// A model over the fakes, with the log captured.
class DispatchTest : public ::testing::Test, protected DispatchWorld {
protected:
    void SetUp() override {
        previousSink_ = setLogSink([this](std::string_view line) {
            std::lock_guard guard(linesLock_);
            lines_.emplace_back(line);
        });
        makeModel();
        recorder->clear();
        clearLines();
    }

    void TearDown() override {
        settle();
        setLogSink(previousSink_);
    }

    // Sends one request and runs the loop until nothing is due; the reply must have come, once.
    // Virtual time moves in small steps, each job running at its own due time, until the reply
    // is there or nothing is left to run.
    Message send(const Message& request, ClientID client = ClientID{1}) {
        auto reply = start(request, client);
        loop->runUntilIdle();
        for (int step = 0; reply->empty() && loop->hasPending() && step < 300'000; ++step) {
            loop->advanceBy(std::chrono::microseconds(100));
        }
        EXPECT_EQ(reply->size(), 1u) << request.name();
        return reply->empty() ? Message(msg::failure{"no reply"}) : reply->front();
    }

    // Starts one request; its replies collect in the returned list.
    std::shared_ptr<std::vector<Message>> start(const Message& request, ClientID client = ClientID{1}) {
        auto replies = std::make_shared<std::vector<Message>>();
        model->handle(request, client, [replies](Message reply) { replies->push_back(std::move(reply)); });
        return replies;
    }

    std::vector<std::string> lines() {
        std::lock_guard guard(linesLock_);
        return lines_;
    }
    void clearLines() {
        std::lock_guard guard(linesLock_);
        lines_.clear();
    }
    // The log lines that start with `prefix`.
    std::vector<std::string> linesStarting(std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }
    std::vector<std::string>& calls() { return recorder->events; }

    // Music plays as a reading finds it: `route`, `speakers` (each available) and the paired
    // `headphones`. A phone is connected for that reading alone; its calls, lines and push
    // are left out, and Music's reads answer nothing again afterwards.
    void musicReads(std::optional<MusicAirPlay> route, std::optional<std::vector<AirPlaySpeaker>> speakers,
                    std::vector<Headphones> headphones = {}) {
        scripts->route = route;
        scripts->speakers.reset();
        if (speakers) {
            scripts->speakers.emplace();
            for (const auto& s : *speakers) scripts->speakers->push_back({s, true});
        }
        audio->headphones = headphones;
        const auto phones = *model->connected;
        model->connected.mutate([](auto& connected) { connected[ClientID{99}] = "Reader"; });
        auto ended = std::make_shared<bool>(false);
        model->musicRouting().read([ended] { *ended = true; });
        loop->runUntilIdle();
        for (int step = 0; !*ended && loop->hasPending() && step < 1000; ++step) loop->advanceBy(recorder->delay);
        model->connected.set(phones);
        scripts->route.reset();
        scripts->speakers.reset();
        audio->headphones.clear();
        EXPECT_TRUE(*ended);
        EXPECT_EQ(model->musicRouting().route(), route);
        EXPECT_EQ(model->musicRouting().speakers(), speakers);
        calls().clear();
        clearLines();
        server->pushes.clear();
        server->pushTargets.clear();
    }
    MusicRouting& music() { return model->musicRouting(); }

    static AirPlaySpeaker speaker(std::string name, bool selected, float volume = 0.5f) {
        AirPlaySpeaker s;
        s.name = std::move(name);
        s.kind = "airPlay";
        s.selected = selected;
        s.volume = volume;
        s.stuck = false;
        s.unreachable = false;
        return s;
    }

private:
    LogSink previousSink_;
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

// The exact "[cmd]" line.
inline std::string commandLine(std::string_view name, std::string_view outcome, std::int64_t micros) {
    return "[cmd] " + std::string(name) + " \xE2\x86\x92 " + std::string(outcome) + " in " + std::to_string(micros) +
           " \xC2\xB5s";
}

}  // namespace brevanto::testing
