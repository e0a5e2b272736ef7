/*
 * Declares the fakes that stand around a HelperModel in the settings tests, and the fixture that
 * joins them. Apart from BuildlessAppInfo they share one recorder, so their calls form a single
 * ordered list. A test scripts an answer by setting a fake's public field and learns what the
 * model did from the recorder. The server, switches and updater pointers stay null until a model
 * asks for those parts.
 */
#pragma once

// A started model over the model fakes, with scripted switches, a server whose pairing switch
// can fail, a recording login item and workspace, and a simulated updater the test drives.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ModelFakes.h"
#include "ScratchFolder.h"
#include "core/updater/HelperUpdater.h"
#include "core/settings/LoginItem.h"
#include "platform/linux/DesktopWorkspace.h"

namespace brevanto::testing {

// Starting succeeds and no port is reported. Calls with an empty body leave no line, so they
// cannot upset a test that compares the whole event list.
class SettingsServer final : public ServerPort {
public:
    explicit SettingsServer(RecorderPtr r) : recorder(std::move(r)) {}
    Error start() override { return std::nullopt; }
    Error setPairingWanted(bool wanted) override;
    Error updateKeys(std::vector<PresharedKey> newKeys) override;
    void push(const Message&, std::optional<ClientID>) override {}
    void disconnect(const std::string& deviceID) override { (*recorder)("server.disconnect " + deviceID); }
    void allowPairing() override {}
    void declinePairing() override {}
    std::optional<std::uint16_t> pairingPort() const override { return std::nullopt; }
    std::optional<std::uint16_t> controlPort() const override { return std::nullopt; }

    RecorderPtr recorder;
    // Unset means success; a text here is returned by every setPairingWanted until it is changed.
    Error pairingError;
};

// Switches whose set() completes when the test says so.
class ScriptedSwitches final : public MacSwitches {
public:
    explicit ScriptedSwitches(RecorderPtr r) : recorder(std::move(r)) {}
    void start() override {}
    double interval() const override { return interval_; }
    void setInterval(double seconds) override { interval_ = seconds; }
    bool hasTimer() const override { return false; }
    void startPolling() override {}
    // Answers within the call and records nothing, so reads by the model do not show among the
    // events.
    void read(StatesCompletion done) override {
        if (done) done(states);
    }
    std::vector<SwitchState> current() const override { return states; }
    void set(MacSwitch which, bool on, ErrorCompletion done) override;
    void perform(MacAction action, ErrorCompletion done) override;
    void allow(MacSwitch which, std::function<void()> done) override;

    RecorderPtr recorder;
    double interval_ = 3.0;
    // What read() and current() report. set() does not touch it, so the test changes it by hand to
    // play the machine's reaction.
    std::vector<SwitchState> states;
    // One entry for each set(), in call order; an entry stays in the list after it has been
    // called.
    std::vector<ErrorCompletion> pendingSets;
    ErrorText performError;
};

// Both calls succeed and flip the state unless a refusal is set. Asking enabled() leaves no line.
class RecordingLoginItem final : public LoginItem {
public:
    explicit RecordingLoginItem(RecorderPtr r) : recorder(std::move(r)) {}
    ErrorText registerItem() override;
    ErrorText unregisterItem() override;
    bool enabled() const override { return on; }

    RecorderPtr recorder;
    bool on = false;
    ErrorText refusal;
};

class RecordingWorkspace final : public Workspace {
public:
    explicit RecordingWorkspace(RecorderPtr r) : recorder(std::move(r)) {}
    void revealFile(const std::filesystem::path& file) override { (*recorder)("workspace.reveal " + file.string()); }
    void openFolder(const std::filesystem::path& folder) override {
        (*recorder)("workspace.open " + folder.string());
    }
    RecorderPtr recorder;
};

// A version with no build number, for models that have to cope without one.
class BuildlessAppInfo final : public AppInfo {
public:
    std::string version() const override { return "1.5"; }
    std::optional<std::int64_t> build() const override { return std::nullopt; }
};

struct SettingsFixture {
    SettingsFixture();

    // The environment with every settings fake plugged in.
    HelperEnvironment environment();
    // A model made from environment(), started, with the recorder cleared.
    std::shared_ptr<HelperModel> startedModel();
    std::vector<std::string> logLines() const { return capture.lines(); }
    std::vector<std::string>& events() { return fakes.recorder->events; }

    // Comes first because the log capture, login item and workspace below are initialised from its
    // recorder.
    Fakes fakes;
    LogCapture capture{fakes.recorder};
    test::ScratchFolder scratch;
    std::shared_ptr<SettingsServer> server;
    std::shared_ptr<ScriptedSwitches> switches;
    std::shared_ptr<RecordingLoginItem> loginItem = std::make_shared<RecordingLoginItem>(fakes.recorder);
    // Held as the interface so that a test can put another workspace here before it calls
    // environment().
    std::shared_ptr<Workspace> workspace = std::make_shared<RecordingWorkspace>(fakes.recorder);
    std::shared_ptr<AppInfo> appInfo;  // unset: the model fakes' 1.4.2, build 42

    // The simulated updater the model made last, and what its feed answers.
    SimulatedUpdater* updater = nullptr;
    // Looked up whenever the updater asks, so it may change while a model runs. checkInterval is
    // handed over once, when the updater is made.
    SimulatedUpdater::FeedAnswer feed;
    Duration checkInterval = seconds(60);
};

}  // namespace brevanto::testing
