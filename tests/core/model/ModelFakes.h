#pragma once

// A model environment made of the recording fakes, on a manual loop with in-memory settings
// and secrets.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../support/Fakes.h"
#include "core/model/HelperModel.h"
#include "core/log/Log.h"
#include "core/settings/UserDefaultsMemory.h"
#include "link/MemoryStore.h"
#include "platform/sim/SimulatedAccessibility.h"
#include "platform/sim/SimulatedDesktop.h"
#include "runtime/ManualLoop.h"

namespace brevanto::testing {

// Captures log() into a recorder as "log: <line>" for the life of the object.
class LogCapture {
public:
    explicit LogCapture(RecorderPtr recorder);
    ~LogCapture();
    std::vector<std::string> lines() const;

private:
    RecorderPtr recorder_;
};

// A secret store that refuses writes of the ids in `refused`.
class RefusingStore final : public SecretStore {
public:
    std::optional<Bytes> data(const std::string& key) const override { return inner.data(key); }
    void set(const Bytes& bytes, const std::string& key) override;
    void remove(const std::string& key) override { inner.remove(key); }
    std::vector<std::string> keys() const override { return inner.keys(); }

    MemoryStore inner;
    std::set<std::string> refused;
};

// The fakes one model is made of, kept so tests can reach them.
struct Fakes {
    RecorderPtr recorder = std::make_shared<Recorder>();
    ManualLoopPtr loop = ManualLoop::create();
    std::shared_ptr<UserDefaultsMemory> defaults = std::make_shared<UserDefaultsMemory>();
    std::shared_ptr<RefusingStore> secrets = std::make_shared<RefusingStore>();
    std::shared_ptr<FakeSystemInfo> system = std::make_shared<FakeSystemInfo>();
    std::shared_ptr<FakeSleepSource> sleepSource = std::make_shared<FakeSleepSource>();
    // The desktop the model acts on: untrusted until a test says otherwise.
    SimulatedDesktopPtr desktop = SimulatedDesktop::create(Runtime::manual(loop));
    std::set<Player> installedPlayers;
    std::map<Player, PlayerAccess> accessAnswers;
    std::optional<std::string> serverStartError;

    // What the model made.
    std::shared_ptr<FakeServer> server;
    std::shared_ptr<FakeAudioControl> audio;
    std::shared_ptr<FakeCallMonitor> call;
    std::shared_ptr<FakePlayerScripts> scripts;
    std::shared_ptr<FakeNowPlayingEngine> nowPlaying;
    std::shared_ptr<FakeMacSwitches> switches;
    std::shared_ptr<FakeWindowControl> windows;
    std::shared_ptr<FakeSoundMeter> meter;

    void trust(bool trusted) { SimulatedAccessibility(desktop).setTrusted(trusted); }

    HelperEnvironment environment();
    std::shared_ptr<HelperModel> makeModel() { return std::make_shared<HelperModel>(environment()); }
};

// Sends `request` as `client`, runs the loop until idle and expects exactly one reply (a failure
// of the test otherwise); the reply, or a `failure` "no reply".
Message replyTo(HelperModel& model, ManualLoop& loop, const Message& request, ClientID client = ClientID{1});

// A paired phone with a key of 32 bytes of `fill`.
PairedDevice device(const std::string& id, const std::string& name, double pairedAt, std::uint8_t fill);

}  // namespace brevanto::testing
