#pragma once

#include <cstdint>
#include <filesystem>  // Settings and updater
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/model/ControllerFactory.h"
#include "core/model/Watchers.h"
#include "core/updater/HelperUpdater.h"  // Settings and updater
#include "core/server/ServerPort.h"
#include "core/server/ServerTypes.h"
#include "core/settings/UserDefaults.h"
#include "core/ports/SleepSource.h"
#include "core/ports/SystemInfo.h"
#include "link/LogSafe.h"
#include "link/PairedDevice.h"
#include "link/PairedDeviceStore.h"
#include "link/SecretStore.h"
#include "platform/PlatformBundle.h"
#include "runtime/Executor.h"
#include "runtime/Observable.h"
#include "wire/Message.h"

namespace brevanto {

class HelperUpdater;
// Settings and updater
class LoginItem;
class Workspace;
class BackgroundPool;  // Dispatcher
class KeychainQueue;
class MusicRouting;

// Everything the model is made from. The app passes the real services; tests pass fakes.
struct HelperEnvironment {
    MainLoopPtr mainLoop;
    std::shared_ptr<UserDefaults> defaults;
    // The store under the paired phones' records; unset: the Keychain with the default service.
    std::function<std::shared_ptr<SecretStore>()> keychain;
    // Where the store's calls run, one at a time, so that a Secret Service that prompts or
    // hangs never holds the main loop; unset: on the main loop inside each call (stores in memory).
    ExecutorPtr keychainQueue;
    ControllerFactory controllers;
    ServerFactory makeServer;
    std::shared_ptr<SystemInfo> system;
    // The desktop the helper acts on, the one the controllers were made for (Accessibility
    // trust, the settings panes, the notification centre); unset: minimalPlatform() on mainLoop.
    std::shared_ptr<const PlatformBundle> platform;
    // Unset: no sleep or wake is ever seen.
    std::shared_ptr<SleepSource> sleepSource;
    // Moves paired phones from the old JSON file into the store; unset: the file of the
    // first helper versions under $XDG_DATA_HOME.
    std::function<void(const PairedDeviceStore& store)> migrateLegacyDevices;

    // Settings and updater
    // The open-at-login registration; unset: the XDG autostart entry starting this binary.
    std::shared_ptr<LoginItem> loginItem;
    // Where the log is revealed (the application sets the desktop's file manager, else
    // xdg-open); unset: nowhere, and the model says so in the log.
    std::shared_ptr<Workspace> workspace;
    // The log file to reveal; empty: the helper's log under $XDG_STATE_HOME.
    std::filesystem::path logFile;
    // Makes the updater framework's controller; unset: the simulated updater with no feed.
    UpdaterFrameworkFactory makeUpdater;

    // Where blocking work runs (Bluetooth connects and scans, app and shortcut listings);
    // unset: shared pools. Tests put an ExecutorPool on their virtual loop here.
    std::shared_ptr<BackgroundPool> backgroundPool;
};

// The one central object of the helper: it owns the server, the paired-device store and
// every controller, holds the state the panel shows, and answers and pushes to phones.
// Lives in a shared_ptr on the main loop; every method runs there. Callbacks it installs
// hold it weakly, so they are installed in start(), never in the constructor.
//
// Observable fields notify their subscribers: set() only when the value differs, mutate()
// (a change in place) always. Fixed fields are set once in the constructor.
class HelperModel : public std::enable_shared_from_this<HelperModel> {
public:
    // Reads the settings, makes the controllers and the store, migrates and loads the
    // paired phones. Starts nothing.
    explicit HelperModel(HelperEnvironment environment);
    ~HelperModel();
    HelperModel(const HelperModel&) = delete;
    HelperModel& operator=(const HelperModel&) = delete;

    // Called once when launching has finished; never fails (a server that cannot start is logged).
    void start();
    void refreshPermissions();
    void observeSleep();

    // The server's reports, moved onto the main loop.
    void pairingRequested(const std::optional<PairingRequest>& request);
    // Stores the new phone, then gives the server the new keys; `stored` (on the main loop)
    // gets none once the key is kept, or why it is not, and the phone is told accordingly.
    void paired(const PairingResult& result, std::function<void(ErrorText)> stored = {});

    // One pre-shared key per paired phone, in `devices` order.
    std::vector<PresharedKey> presharedKeys() const;
    void migrateLegacyDevices();
    // Asks each installed player's automation permission without prompting and keeps each
    // known answer in `playerAccess` and the settings. `done` (optional) runs at the end.
    void refreshPlayerAccess(std::function<void()> done = {});
    // Deletes the phone's record, gives the server the remaining keys and closes its
    // connections, once the store has answered (or its time is up).
    void forget(const std::string& deviceID);
    // A phone named an identity that no key has: a keyring that was locked, slow or away
    // when it was read may know the phone now. It is read again, at most once per
    // kKeyringRereadInterval, and the server gets the keys when the list changed.
    void unknownIdentity();
    static constexpr Duration kKeyringRereadInterval = std::chrono::seconds(5);

    // The request dispatcher; `reply` is called exactly once.
    void handle(const Message& request, ClientID client, ServerPort::Reply reply);

    // Pushes, polling, sleep and wake.
    void clientClosed(ClientID client);
    void nowPlayingChanged(const std::optional<NowPlaying>& nowPlaying);
    void audioChanged();
    std::optional<bool> readSystemMicMute();
    void changeSystemMicMute(bool muted, ErrorCompletion done);
    void callChanged(const CallState& state);
    void switchesChanged(const std::vector<SwitchState>& states);
    void windowsChanged(const WindowSnapshot& snapshot);
    void levelMeasured(float level, bool beat, const SoundBands& bands);
    void updatePolling();
    AudioState currentAudioState();
    void sleep(const std::string& reason);
    void wake(const std::string& reason);
    bool isAsleep() const { return asleep_; }
    // A wake report is waiting out its 2 s.
    bool wakePending() const { return wakeTask_ != 0; }
    // Adds or removes one phone's watch; answers whether anyone watches `kind` now.
    bool watch(Watchers::Kind kind, ClientID client, bool on) {
        const bool watched = watchers_.set(kind, client, on);
        updatePolling();  // watching is what makes the monitors poll fast
        return watched;
    }
    const Watchers& watchers() const { return watchers_; }
    // A phone was answered with `state`: the next audio push is computed against it.
    void audioTold(const AudioState& state);
    // Pushes and polling
    // To one connection, or to every one when `to` is none; nothing without a server.
    void pushMessage(const Message& message, std::optional<ClientID> to = std::nullopt);
    // One push to each of `watchers`, encoded once by the server.
    void pushToWatchers(const Message& message, const std::set<ClientID>& watchers);
    // The one fixed meter stop: when running, clear the flag, stop, "[meter] stopped".
    void stopMeter();

    // Updater hooks.
    void setUpUpdater();
    void updateAvailable(const std::optional<std::string>& version);

    // Settings and updater: the panel's settings and menu actions.
    void setOpensAtLogin(bool on);
    void setAllowNewPhones(bool on);
    void setCoverLookup(bool on);
    void setCheckUpdates(bool on);
    void checkForUpdatesNow();
    void revealLog();
    // Shows the change at once; the state read 2.5 s after the switch answered replaces it.
    void setSwitch(MacSwitch which, bool on);
    // Closes the panel, then locks or sleeps 0.25 s later.
    void perform(MacAction action);
    void allowSwitch(MacSwitch which, std::function<void()> done);

    // Music's AirPlay routing, made on first use; it lives as long as the model.
    MusicRouting& musicRouting();

    // Dispatcher: the request rows and the bench.
    // Logs the "[cmd]" line and gives `failure(error)`, or `done` with the microseconds since `since`.
    Message finish(const Message& request, const ErrorText& error, TimePoint since);
    static std::string commandName(const Message& message);
    // Answers `done` with the report text; never fails.
    void bench(Player player, std::function<void(std::string report)> done);
    void pushAudio();
    void updateMeter();
    void setLevelMeterOn(bool on);
    // The prompt asks the display server, so it runs on the background pool; `done` follows
    // on the main loop once the settings pane (when still untrusted) has been asked for.
    void promptForAccessibility(std::function<void()> done = {});
    // The menu's request for a player's automation permission: launches a player that is not
    // running, asks, and opens the Automation settings when it is refused. Ends with
    // refreshPermissions(); `done` (optional) runs after that.
    void requestAccess(Player player, std::function<void()> done = {});
    // The environment's pool for blocking work; may be unset.
    const std::shared_ptr<BackgroundPool>& backgroundPool() const { return env_.backgroundPool; }

    const MainLoopPtr& mainLoop() const { return env_.mainLoop; }
    UserDefaults& defaults() const { return *env_.defaults; }
    SystemInfo& system() const { return *env_.system; }
    const PlatformBundle& platform() const { return *env_.platform; }
    // Whether the process may control the desktop: the platform's Accessibility trust.
    bool isProcessTrusted() const;

    // Observable, in declaration order.
    Observable<std::optional<PairingRequest>> pairing;
    Observable<std::vector<PairedDevice>> devices;
    Observable<std::map<ClientID, std::string>> connected;
    Observable<bool> accessibilityTrusted;
    Observable<std::map<Player, PlayerAccess>> playerAccess;
    Observable<std::vector<Player>> installedPlayers;
    Observable<bool> opensAtLogin;
    Observable<bool> allowNewPhones;
    Observable<bool> coverLookup;
    Observable<bool> checkUpdates;
    Observable<std::optional<std::string>> update;
    std::shared_ptr<HelperUpdater> updater;  // plain
    Observable<bool> levelMeterOn;
    Observable<bool> wantsPanel;
    Observable<bool> panelOpen;
    Observable<bool> wantsPanelClosed;
    Observable<std::vector<SwitchState>> switchStates;

    // Fixed.
    std::string helperID;
    std::string helperName;
    std::shared_ptr<AudioControl> audio;
    std::shared_ptr<AudioWatcher> audioWatcher;
    std::shared_ptr<CallMonitor> call;
    std::shared_ptr<NowPlayingEngine> nowPlaying;
    std::shared_ptr<WindowControl> windows;
    std::shared_ptr<MacSwitches> switches;
    std::shared_ptr<MacStatusSampler> macStats;
    std::shared_ptr<MacButtons> buttons;
    std::shared_ptr<MacExtras> extras;
    std::shared_ptr<AppInfo> appInfo;
    std::shared_ptr<MacInfo> macInfo;
    std::optional<PairedDeviceStore> store;

    // Plain.
    std::shared_ptr<ServerPort> server;
    std::shared_ptr<SoundMeter> meter;  // fixed

private:
    std::vector<Player> installedPlayersNow() const;
    std::shared_ptr<ServerPort> makeServer();
    // Keeps a listener's port in the settings, for the next start to take again.
    void rememberPort(bool pairing, std::uint16_t port);
    std::function<void(const PairedDeviceStore&)> legacyMigration() const;
    // After a change to the store: the list it gave, and the server's keys from it.
    void devicesChanged(std::vector<PairedDevice> list);
    // The same when the store could not be read back: `list` is what the helper keeps, and
    // the log says why.
    void keptDevices(std::vector<PairedDevice> list, const std::string& why);

    HelperEnvironment env_;
    // Made early: the installed players are known before the now-playing engine exists.
    std::shared_ptr<PlayerScripts> playerScripts_;
    std::shared_ptr<KeychainQueue> keychain_;
    // Made in the constructor, handed to the routing when it is made.
    std::shared_ptr<AirPlayBrowser> airPlayNetwork_;
    std::shared_ptr<MusicRouting> musicRouting_;

    // Pushes: what the phones were last told of the audio, and who watches what.
    std::optional<AudioState> lastAudio_;
    Watchers watchers_;
    // Sleep and wake.
    bool asleep_ = false;
    TimerID wakeTask_ = 0;  // 0: none
    std::optional<TimePoint> keyringReread_;  // when it was last read again
    bool keyringRereading_ = false;
};


}  // namespace brevanto
