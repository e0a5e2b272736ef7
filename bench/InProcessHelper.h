// The helper's model and real server in this process: the model on a main loop of its own
// thread (or on the network thread, as a headless helper may run it), the server with
// listeners on 127.0.0.1 and no advertising, the paired phones in an in-memory store, and
// placeholder controllers except a sound meter the benchmark drives. The model logs to the
// scratch home's log file, as the helper does.
#pragma once

#include <functional>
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
#include "link/NetworkThread.h"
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

// Another executor seen as a main loop: the model's jobs on the network thread.
class MainLoopOn final : public MainLoop {
public:
    explicit MainLoopOn(ExecutorPtr executor) : executor_(std::move(executor)) {}
    void post(Job job) override { executor_->post(std::move(job)); }
    TimerID postAfter(Duration delay, Job job) override { return executor_->postAfter(delay, std::move(job)); }
    TimerID every(Duration interval, Job job) override { return executor_->every(interval, std::move(job)); }
    void cancel(TimerID id) override { executor_->cancel(id); }
    TimePoint now() const override { return executor_->now(); }
    WallTime wallNow() const override { return executor_->wallNow(); }
    bool isCurrent() const override { return executor_->isCurrent(); }
    const std::string& label() const override { return executor_->label(); }

private:
    ExecutorPtr executor_;
};

enum class MainLoopKind { ownThread, networkThread };

// Runs `work` on `executor` and waits for its result.
template <class Work>
auto callOn(Executor& executor, Work work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    executor.post([&task] { task(); });
    return result.get();
}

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
    // `configure` may replace controllers before the model is made.
    explicit InProcessHelper(const std::vector<BenchPhone>& phones, MainLoopKind kind = MainLoopKind::ownThread,
                             const std::function<void(HelperEnvironment&)>& configure = {}) {
        if (kind == MainLoopKind::ownThread) {
            thread_ = std::make_unique<LoopThread>("main");
            main_ = thread_->loop;
        } else {
            main_ = std::make_shared<MainLoopOn>(NetworkThread::shared().executor());
        }
        auto store = std::make_shared<MemoryStore>();
        PairedDeviceStore devices(store);
        for (const auto& phone : phones) devices.save(PairedDevice{phone.id, phone.id, phone.key.copyBytes(), 0});

        auto defaults = std::make_shared<UserDefaultsMemory>();
        defaults->set(DefaultsKey::levelMeter, true);
        defaults->set(DefaultsKey::allowNewPhones, false);

        HelperEnvironment environment;
        environment.mainLoop = main_;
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
        if (configure) configure(environment);
        model = callOn(*main_, [&environment] {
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
        callOn(*main_, [this] {
            if (server) server->server()->stop();
            model.reset();
            server.reset();
            meter.reset();
            return 0;
        });
    }

    std::uint16_t port() const { return *server->controlPort(); }
    const MainLoopPtr& mainLoop() const { return main_; }
    // Runs `work` on the main loop and waits for its result.
    template <class Work>
    auto onMain(Work work) {
        return callOn(*main_, std::move(work));
    }

    std::shared_ptr<HelperModel> model;
    std::shared_ptr<BrevantoServerAdapter> server;
    std::shared_ptr<DrivenMeter> meter;

private:
    std::unique_ptr<LoopThread> thread_;
    MainLoopPtr main_;
};

}  // namespace brevanto::bench
