#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

struct WebState {
    std::map<std::string, HttpReply> pages;  // by exact address
    // Addresses whose server never answers: the request ends after this long, with a time-out.
    std::map<std::string, Duration> silent;
    std::vector<std::string> journal;        // every address asked for, in order
};

// The simulated desktop's network: only the addresses a test (or the demo) put there answer;
// every other one fails like an unreachable host, so nothing simulated leaves the machine.
class SimulatedWeb final : public HttpClient {
public:
    explicit SimulatedWeb(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    HttpReply get(const std::string& url) override;

    // The simulation's side.
    void put(const std::string& url, HttpReply reply);
    // The server at `url` takes the request and never answers; the client gives up after `after`.
    void hang(const std::string& url, Duration after);
    std::vector<std::string> journal() const;

private:
    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
