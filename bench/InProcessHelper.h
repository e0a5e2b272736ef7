// The helper's model and real server in this process: the model on a main loop of its own
// thread, the server on its own serial queue with listeners on 127.0.0.1 and no
// advertising, the paired phones in an in-memory store, and placeholder controllers except
// a sound meter the benchmark drives. The model logs to the scratch home's log file, as the
// helper does.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "core/server/BrevantoServerAdapter.h"
#include "core/model/HelperModel.h"
#include "core/settings/UserDefaultsMemory.h"
#include "core/ports/SoundMeter.h"
#include "link/MemoryStore.h"
#include "link/NetworkListener.h"
#include "link/PairedDeviceStore.h"

namespace brevanto::bench {

// Runs whenever the model asks; its levels come from the benchmark through onLevel.
class DrivenMeter final : public SoundMeter {
public:
    void start() override { running_ = true; }
    void stop() override {}
    bool running() const override { return running_; }
    void setRunning(bool running) override { running_ = running; }

private:
    bool running_ = false;
};

class BenchSystem final : public SystemInfo {
public:
    std::optional<std::string> localizedHostName() const override { return std::string("Bench Mac"); }
    std::string operatingSystemVersion() const override { return "Linux (bench)"; }
    bool loginItemEnabled() const override { return false; }
};

// One paired phone as both ends know it.
struct BenchPhone {
    std::string id;
    SymmetricKey key;
};

inline std::vector<BenchPhone> makePhones(std::size_t count) {
    std::vector<BenchPhone> phones;
    for (std::size_t i = 0; i < count; ++i) phones.push_back({"BENCH-PHONE-" + std::to_string(i + 1), SymmetricKey::random()});
    return phones;
}

class InProcessHelper {
public:
    explicit InProcessHelper(const std::vector<BenchPhone>& phones) : main_("main") {
        auto store = std::make_shared<MemoryStore>();
        PairedDeviceStore devices(store);
        for (const auto& phone : phones) devices.save(PairedDevice{phone.id, phone.id, phone.key.copyBytes(), 0});

        auto defaults = std::make_shared<UserDefaultsMemory>();
        defaults->set(DefaultsKey::levelMeter, true);
        defaults->set(DefaultsKey::allowNewPhones, false);

        HelperEnvironment environment;
        environment.mainLoop = main_.loop;
        environment.defaults = defaults;
        environment.keychain = [store] { return store; };
        environment.system = std::make_shared<BenchSystem>();
        environment.migrateLegacyDevices = [](const PairedDeviceStore&) {};
        environment.controllers.soundMeter = [this](const MainLoopPtr&) { return meter = std::make_shared<DrivenMeter>(); };
        environment.makeServer = [this](const ServerPort::Config& config, std::vector<PresharedKey> keys) {
            BrevantoServer::Environment serverEnvironment;  // its own serial queue and the shared pool
            serverEnvironment.makeListener = NetworkListener::factory("127.0.0.1");
            auto bare = config;
            bare.advertise = false;
            server = std::make_shared<BrevantoServerAdapter>(bare, std::move(keys), std::move(serverEnvironment));
            return server;
        };
        model = main_.call([&environment] {
            auto made = std::make_shared<HelperModel>(std::move(environment));
            made->start();
            return made;
        });
        if (!server) throw std::runtime_error("the model made no server");
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!server->controlPort()) {
            if (Clock::now() > deadline) throw std::runtime_error("the control listener did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    ~InProcessHelper() {
        main_.call([this] {
            if (server) server->server()->stop();
            model.reset();
            server.reset();
            meter.reset();
            return 0;
        });
    }

    std::uint16_t port() const { return *server->controlPort(); }
    const std::shared_ptr<ThreadLoop>& mainLoop() const { return main_.loop; }
    template <class Work>
    auto onMain(Work work) {
        return main_.call(std::move(work));
    }

    std::shared_ptr<HelperModel> model;
    std::shared_ptr<BrevantoServerAdapter> server;
    std::shared_ptr<DrivenMeter> meter;

private:
    LoopThread main_;
};

}  // namespace brevanto::bench
