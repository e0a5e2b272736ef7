// The whole helper on loopback: the central model on a main loop sharing the network thread, the
// real server (its own serial queue, listeners on 127.0.0.1, advertising into an
// in-process registry), the Keychain on the private Secret Service the test runs under,
// and placeholder controllers except for a sound meter the test can drive. The phone's
// side runs on another loop thread, with the kit's browser looking into the same registry.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "E2ESupport.h"
#include "core/server/BrevantoServerAdapter.h"
#include "core/model/HelperModel.h"
#include "core/ports/SoundMeter.h"
#include "link/InProcessRegistry.h"
#include "link/PairedDeviceStore.h"
#include "link/PairingResult.h"
#include "phone/HelperBrowser.h"
#include "runtime/Observable.h"

namespace brevanto::e2e {

// A meter that runs whenever the model asks; its levels come from the test through the
// callback the model installed.
class TestMeter final : public SoundMeter {
public:
    void start() override {
        if (running_) return;
        running_ = true;
        ++starts;
    }
    void stop() override { ++stops; }
    bool running() const override { return running_; }
    void setRunning(bool running) override { running_ = running; }

    int starts = 0;
    int stops = 0;

private:
    bool running_ = false;
};

// What the helper's system reports: its name is the helper's name.
inline constexpr const char* kHelperName = "Test Mac";
inline constexpr const char* kSystemVersion = "Debian GNU/Linux 12 (loopback)";

class HelperFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A test's last word on what the model is made of, before it is made.
    virtual void adjust(HelperEnvironment&) {}

    // The records of the paired phones as the Secret Service holds them now.
    static std::vector<PairedDevice> keychainDevices();
    static void clearKeychain();

    // Finds the helper's pairing service, pairs with the code the Mac shows and allows the
    // phone from the Mac's side, as the panel would. Returns the phone's result.
    PairingResult pair(const std::string& deviceID, const std::string& deviceName);

    // The control service where it is now (the listener restarts after each pairing and
    // after a phone is forgotten), as the phone's browser sees it.
    DiscoveredEndpoint controlEndpoint();

    std::unique_ptr<ControlPhone> phone(const std::string& identity, const SymmetricKey& key) {
        return std::make_unique<ControlPhone>(phoneLoop->loop, changes, controlEndpoint(), identity, key);
    }
    // A phone that has connected and said hello, ready for requests.
    std::unique_ptr<ControlPhone> helloPhone(const std::string& identity, const SymmetricKey& key,
                                             const std::string& name);

    // Runs `work` with the model on its main loop.
    template <class Work>
    auto onMain(Work work) {
        return helperLoop->call([this, work = std::move(work)] { return work(*model); });
    }

    // The names of the phones the model shows as connected.
    std::vector<std::string> connectedNames();

    // Forgetting a phone restarts the control listener too.
    void controlListenerRestarts() { ++controlStarts_; }

    ChangesPtr changes = std::make_shared<Changes>();
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>(changes);
    std::shared_ptr<InProcessRegistry> registry;
    std::unique_ptr<LoopThread> helperLoop;
    std::unique_ptr<LoopThread> phoneLoop;
    std::shared_ptr<HelperModel> model;
    std::shared_ptr<BrevantoServerAdapter> server;  // the model's server
    std::shared_ptr<TestMeter> meter;
    std::shared_ptr<HelperBrowser> browser;
    // The code shown for the last pairing, to make sure it never reaches the log.
    std::string lastCode;

private:
    std::vector<Subscription> subscriptions_;
    // How many times the control listener has been (re)started so far.
    std::size_t controlStarts_ = 1;
};

}  // namespace brevanto::e2e
