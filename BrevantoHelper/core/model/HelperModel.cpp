#include "core/model/HelperModel.h"

#include <sys/random.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "audio/MusicRouting.h"
#include "runtime/BackgroundPool.h"
#include "core/settings/KeychainQueue.h"
#include "core/settings/LegacyMigration.h"
#include "core/log/Log.h"
#include "support/Paths.h"
#include "link/KeychainError.h"
#include "link/KeychainStore.h"
#include "platform/Accessibility.h"

namespace brevanto {

namespace {

constexpr const char* kHelperGone = "helper gone";

LogLine logForwarder() {
    return [](const std::string& line) { log(line); };
}

const char* onOff(bool on) { return on ? "on" : "off"; }

std::string accessKey(Player player) { return "access." + std::string(codec::rawValue(player)); }

std::string_view portKey(bool pairing) { return pairing ? DefaultsKey::pairingPort : DefaultsKey::controlPort; }

// A stored port, or 0 (any) for none or one that is no port.
std::uint16_t storedPort(const UserDefaults& settings, bool pairing) {
    const auto value = settings.integer(portKey(pairing));
    return value && *value > 0 && *value <= 65535 ? static_cast<std::uint16_t>(*value) : 0;
}

// A new random identifier in the standard upper-case 8-4-4-4-12 form (version 4).
std::string newUUID() {
    unsigned char bytes[16] = {};
    // The kernel's generator: OpenSSL's would load its configuration and providers at every
    // start for sixteen bytes.
    for (std::size_t done = 0; done < sizeof bytes;) {
        const ssize_t got = getrandom(bytes + done, sizeof bytes - done, 0);
        if (got < 0 && errno == EINTR) continue;
        // The random source failing is not recoverable in any sane way: an identifier that
        // is not random could collide with another helper's.
        if (got <= 0) std::terminate();
        done += static_cast<std::size_t>(got);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace


HelperModel::HelperModel(HelperEnvironment environment) : env_(std::move(environment)) {
    assert(env_.mainLoop && env_.defaults && env_.system);
    if (!env_.platform) env_.platform = minimalPlatform(Runtime::forLoop(env_.mainLoop));
    // Its threads start with the first job.
    if (!env_.backgroundPool) env_.backgroundPool = std::make_shared<ThreadPool>(2, "brevanto.detached");
    if (!env_.scanPool) env_.scanPool = env_.backgroundPool;
    const auto& loop = env_.mainLoop;
    auto& settings = *env_.defaults;

    // pairing, devices and connected start empty.
    accessibilityTrusted.set(isProcessTrusted());

    std::map<Player, PlayerAccess> access;
    for (Player player : codec::allCases<Player>()) {
        if (auto text = settings.string(accessKey(player))) {
            if (auto value = codec::fromRawValue<PlayerAccess>(*text)) access[player] = *value;
        }
    }
    playerAccess.set(std::move(access));

    playerScripts_ = env_.controllers.playerScripts(loop);
    installedPlayers.set(installedPlayersNow());
    opensAtLogin.set(system().loginItemEnabled());
    allowNewPhones.set(settings.boolean(DefaultsKey::allowNewPhones).value_or(true));
    coverLookup.set(settings.boolean(DefaultsKey::coverLookup).value_or(true));
    checkUpdates.set(true);
    levelMeterOn.set(settings.lenientBoolean(DefaultsKey::levelMeter));
    // wantsPanel, panelOpen and wantsPanelClosed start false, switchStates empty.

    auto host = system().localizedHostName();
    helperName_ = host && !host->empty() ? *host : "Mac";

    auto& make = env_.controllers;
    audio_ = make.audioControl(loop);
    audioWatcher_ = make.audioWatcher(loop);
    call_ = make.callMonitor(loop);
    nowPlaying_ = make.nowPlayingEngine(loop, playerScripts_);
    windows_ = make.windowControl(loop);
    switches_ = make.macSwitches(loop);
    macStats_ = make.macStatusSampler(loop);
    buttons_ = make.macButtons(loop);
    extras_ = make.macExtras(loop);
    appInfo_ = make.appInfo(loop);
    macInfo_ = make.macInfo(loop);

    std::shared_ptr<SecretStore> secrets =
        env_.keychain ? env_.keychain() : std::make_shared<KeychainStore>(std::string(PairedDeviceStore::defaultService));
    keychain_ = std::make_shared<KeychainQueue>(loop, env_.keychainQueue, [secrets] { secrets->cancelPending(); });
    store_.emplace(std::move(secrets));

    meter_ = make.soundMeter(loop);
    server_ = std::move(env_.server);
    airPlayNetwork_ = make.airPlayBrowser(loop);

    if (auto stored = settings.string(DefaultsKey::helperID)) {
        helperID_ = *stored;
    } else {
        helperID_ = newUUID();
        settings.set(DefaultsKey::helperID, helperID_);
        // Phones know the helper by this id: a new one where an old one may have been lost
        // must not happen silently.
        if (settings.lostEarlierValues()) {
            log("[settings] new helper id " + helperID_ +
                ": the earlier settings could not be read, so phones paired before must pair again");
        }
    }

    // The legacy move and the first read run where every store call runs, and the start
    // waits for them only so long: a Secret Service that hangs must not keep the helper
    // from coming up.
    auto loaded = keychain_->wait<std::vector<PairedDevice>>(
        [migrate = legacyMigration(), store = *store_] {
            migrate(store);
            // "Cannot be read" must not pass for "none paired": the log says which it was.
            return store.loadChecked();
        },
        KeychainQueue::startupWait);
    if (loaded) {
        devices.set(std::move(*loaded.value));
    } else {
        log("[keychain] paired phones not read: " + loaded.error);
    }
}

HelperModel::~HelperModel() {
    // Work under way may keep the routing a little longer; its timer ends with the model.
    if (musicRouting_) musicRouting_->stop();
    if (wakeTask_ != 0) env_.mainLoop->cancel(wakeTask_);
}

MusicRouting& HelperModel::musicRouting() {
    if (!musicRouting_) {
        // Made on first use: its hooks hold the model weakly, which the constructor cannot.
        std::weak_ptr<HelperModel> weak = weak_from_this();
        MusicRouting::Hooks hooks;
        hooks.anyPhone = [weak] {
            auto model = weak.lock();
            return model && !model->connected->empty();
        };
        hooks.asleep = [weak] {
            auto model = weak.lock();
            return model && model->asleep_;
        };
        hooks.pushAudio = [weak] {
            if (auto model = weak.lock()) model->pushAudio();
        };
        hooks.stopMeter = [weak] {
            if (auto model = weak.lock()) model->stopMeter();
        };
        musicRouting_ = std::make_shared<MusicRouting>(
            MusicRouting::Parts{env_.mainLoop, audio_, nowPlaying_, meter_, airPlayNetwork_, env_.scanPool},
            std::move(hooks));
    }
    return *musicRouting_;
}

bool HelperModel::isProcessTrusted() const {
    const auto& accessibility = platform().accessibility;
    return accessibility && accessibility->isProcessTrusted();
}

std::vector<Player> HelperModel::installedPlayersNow() const {
    std::vector<Player> players;
    for (Player player : codec::allCases<Player>()) {
        if (playerScripts_->isInstalled(player)) players.push_back(player);
    }
    return players;
}

std::vector<PresharedKey> HelperModel::presharedKeys() const {
    std::vector<PresharedKey> keys;
    keys.reserve(devices->size());
    for (const auto& device : *devices) keys.push_back(device.presharedKey());
    return keys;
}

void HelperModel::migrateLegacyDevices() { legacyMigration()(*store_); }

std::function<void(const PairedDeviceStore&)> HelperModel::legacyMigration() const {
    if (env_.migrateLegacyDevices) return env_.migrateLegacyDevices;
    return [file = Paths::current().legacyDevicesFile()](const PairedDeviceStore& devices) {
        LegacyMigration::run(file, devices, [](std::string_view line) { log(line); });
    };
}

std::shared_ptr<ServerPort> HelperModel::makeServer() {
    ServerPort::Config config;
    config.helperID = helperID_;
    config.helperName = helperName_;
    config.variant = TLSVariant::tls12EcdhePsk;
    config.advertise = true;
    config.peerToPeer = true;
    config.txt = {{"model", macInfo_->modelName()}, {"app", appInfo_->version()}};
    // The ports of the last run, so that an address a user gave a tool stays valid.
    config.pairingPort = storedPort(*env_.defaults, true);
    config.controlPort = storedPort(*env_.defaults, false);
    auto keys = presharedKeys();
    return env_.makeServer ? env_.makeServer(config, std::move(keys)) : nullptr;
}

void HelperModel::rememberPort(bool pairing, std::uint16_t port) {
    if (port == 0 || storedPort(*env_.defaults, pairing) == port) return;
    env_.defaults->set(portKey(pairing), static_cast<std::int64_t>(port));
}

void HelperModel::start() {
    const std::weak_ptr<HelperModel> weak = weak_from_this();
    assert(!weak.expired() && "the model lives in a shared_ptr");
    const MainLoopPtr loop = env_.mainLoop;

    // The desktop part names the platform forms in use (the simulated desktop, or the real
    // Linux services reached).
    log("[helper] start " + helperName_ + " (" + macInfo_->modelName() + ") id " + helperID_ + ", macOS " +
        system().operatingSystemVersion() + ", desktop " + platform().description() + ", helper " +
        appInfo_->version() + ", accessibility " + (isProcessTrusted() ? "true" : "false") + ", paired " +
        std::to_string(devices->size()));

    observeSleep();

    // The server reports on its own threads; every report becomes a new main-loop job, even
    // when it comes from the main loop itself (a close inside forget() must not change the
    // model in the middle of forget()).
    auto newServer = server_ ? server_ : makeServer();
    if (newServer) {
        newServer->log = logForwarder();
        newServer->onPairingRequest = [weak, loop](const std::optional<PairingRequest>& request) {
            loop->post([weak, request] {
                if (auto model = weak.lock()) model->pairingRequested(request);
            });
        };
        newServer->storePaired = [weak, loop](const PairingResult& result, ServerPort::Stored stored) {
            loop->post([weak, result, stored = std::move(stored)] {
                auto model = weak.lock();
                if (!model) {
                    stored(std::string(kHelperGone));
                    return;
                }
                model->paired(result, [stored](ErrorText error) { stored(std::move(error)); });
            });
        };
        newServer->handler = [weak, loop](const Message& request, ClientID client, ServerPort::Reply reply) {
            if (weak.expired()) {
                reply(msg::failure{kHelperGone});
                return;
            }
            loop->post([weak, request, client, reply = std::move(reply)] {
                if (auto model = weak.lock()) {
                    model->handle(request, client, reply);
                } else {
                    reply(msg::failure{kHelperGone});
                }
            });
        };
        newServer->onClientClosed = [weak, loop](ClientID client) {
            loop->post([weak, client] {
                if (auto model = weak.lock()) model->clientClosed(client);
            });
        };
        newServer->onListening = [weak, loop](bool pairing, std::uint16_t port) {
            loop->post([weak, pairing, port] {
                if (auto model = weak.lock()) model->rememberPort(pairing, port);
            });
        };
        newServer->onUnknownIdentity = [weak, loop](const std::string&) {
            loop->post([weak] {
                if (auto model = weak.lock()) model->unknownIdentity();
            });
        };
        (void)newServer->setPairingWanted(*allowNewPhones);
        if (auto error = newServer->start()) log("[helper] server failed to start: " + *error);
    } else {
        log("[helper] server failed to start: server: not available");
    }
    server_ = std::move(newServer);

    setUpUpdater();
    log(std::string("[settings] new iPhones ") + (*allowNewPhones ? "allowed" : "not allowed") + ", cover lookup " +
        onOff(*coverLookup) + ", update check " + onOff(*checkUpdates));

    nowPlaying_->setCatalogLookup(*coverLookup);
    if (*coverLookup) nowPlaying_->clearCatalogMisses();
    nowPlaying_->log = logForwarder();
    nowPlaying_->onChange = [weak](const std::optional<NowPlaying>& value) {
        if (auto model = weak.lock()) model->nowPlayingChanged(value);
    };
    nowPlaying_->startWatching();

    audioWatcher_->onChange = [weak] {
        if (auto model = weak.lock()) model->audioChanged();
    };
    audioWatcher_->start();

    call_->systemMicMuted = [weak]() -> std::optional<bool> {
        if (auto model = weak.lock()) return model->readSystemMicMute();
        return std::nullopt;
    };
    call_->setSystemMicMuted = [weak](bool muted, ErrorCompletion done) {
        if (auto model = weak.lock()) return model->changeSystemMicMute(muted, std::move(done));
        done(std::string(kHelperGone));
    };
    call_->onChange = [weak](const CallState& state) {
        if (auto model = weak.lock()) model->callChanged(state);
    };
    call_->start();
    call_->poll();

    switches_->log = logForwarder();
    switches_->onChange = [weak](const std::vector<SwitchState>& states) {
        if (auto model = weak.lock()) model->switchesChanged(states);
    };
    switches_->start();

    updatePolling();

    // Window watching and the meter start only when a phone asks for them.
    windows_->log = logForwarder();
    windows_->onChange = [weak](const WindowSnapshot& snapshot) {
        if (auto model = weak.lock()) model->windowsChanged(snapshot);
    };
    meter_->log = logForwarder();
    meter_->onLevel = [weak](float level, bool beat, const SoundBands& bands) {
        if (auto model = weak.lock()) model->levelMeasured(level, beat, bands);
    };

    musicRouting().start(logForwarder());

    // The base of the first comparison; nothing is pushed here.
    lastAudio_ = currentAudioState();

    refreshPermissions();
}

void HelperModel::refreshPermissions() {
    accessibilityTrusted.set(isProcessTrusted());
    installedPlayers.set(installedPlayersNow());
    std::weak_ptr<HelperModel> weak = weak_from_this();
    env_.mainLoop->post([weak] {
        if (auto model = weak.lock()) model->refreshPlayerAccess();
    });
}

namespace {

// One player after the other, each answer kept before the next question.
void refreshAccessFrom(std::weak_ptr<HelperModel> weak, std::vector<Player> players, std::size_t index,
                       std::function<void()> done) {
    auto model = weak.lock();
    if (!model) return;
    if (index >= players.size()) {
        if (done) done();
        return;
    }
    const Player player = players[index];
    model->nowPlaying()->scripts()->access(
        player, false,
        [weak, players = std::move(players), index, done = std::move(done), player](std::optional<PlayerAccess> answer) {
            if (auto model = weak.lock(); model && answer) {
                model->playerAccess.mutate([&](auto& access) { access[player] = *answer; });
                model->defaults().set(accessKey(player), std::string(codec::rawValue(*answer)));
            }
            refreshAccessFrom(weak, players, index + 1, done);
        });
}

}  // namespace

void HelperModel::refreshPlayerAccess(std::function<void()> done) {
    refreshAccessFrom(weak_from_this(), *installedPlayers, 0, std::move(done));
}

void HelperModel::observeSleep() {
    if (!env_.sleepSource) return;
    std::weak_ptr<HelperModel> weak = weak_from_this();
    MainLoopPtr loop = env_.mainLoop;
    env_.sleepSource->observe([weak, loop](const std::string& name) {
        loop->post([weak, name] {
            auto model = weak.lock();
            if (!model) return;
            if (name == SleepSource::willSleep || name == SleepSource::screensDidSleep) {
                model->sleep(name);
            } else if (name == SleepSource::didWake || name == SleepSource::screensDidWake) {
                model->wake(name);
            }
        });
    });
}

void HelperModel::pairingRequested(const std::optional<PairingRequest>& request) {
    pairing.set(request);
    // An empty request only clears the code; it never closes the panel.
    if (request) wantsPanel.set(true);
}

void HelperModel::paired(const PairingResult& result, std::function<void(ErrorText)> stored) {
    PairedDevice device{result.peerID, result.peerName, result.key.copyBytes(),
                        toReferenceSeconds(env_.mainLoop->wallNow())};

    struct Saved {
        ErrorText saveError;
        std::optional<std::vector<PairedDevice>> devices;  // none: the store could not be read
        std::string readError;
    };
    std::weak_ptr<HelperModel> weak = weak_from_this();
    // Each side gets its own copy: the order in which arguments are made is unspecified.
    PairedDevice toSave = device;
    keychain_->run<Saved>(
        [store = *store_, device = std::move(toSave)]() mutable {
            Saved saved;
            try {
                store.save(device);
            } catch (const KeychainError& error) {
                saved.saveError = error.description();
            } catch (const std::exception& error) {
                saved.saveError = error.what();
            }
            std::fill(device.key.begin(), device.key.end(), 0);
            try {
                saved.devices = store.loadChecked();
            } catch (const KeychainError& error) {
                saved.readError = error.description();
            } catch (const std::exception& error) {
                saved.readError = error.what();
            }
            return saved;
        },
        KeychainQueue::saveWait,
        [weak, device = std::move(device), stored = std::move(stored)](KeychainQueue::Outcome<Saved> outcome) mutable {
            auto model = weak.lock();
            ErrorText error = outcome ? outcome.value->saveError : ErrorText(outcome.error);
            if (error) log("[keychain] could not save " + logSafe(device.name) + ": " + *error);
            if (model && outcome) {
                if (outcome.value->devices) {
                    // The new keys are in place before the phone is told it may use them.
                    model->devicesChanged(std::move(*outcome.value->devices));
                } else {
                    // A keyring that locked meanwhile reads as empty: the phones the helper
                    // knows keep their keys, and the one just saved joins them.
                    auto kept = *model->devices;
                    if (!error) {
                        std::erase_if(kept, [&](const PairedDevice& d) { return d.id == device.id; });
                        kept.push_back(device);
                    }
                    model->keptDevices(std::move(kept), outcome.value->readError);
                }
            }
            std::fill(device.key.begin(), device.key.end(), 0);
            if (!model && !error) error = std::string(kHelperGone);
            if (stored) stored(error);
        });
}

void HelperModel::keptDevices(std::vector<PairedDevice> list, const std::string& why) {
    log("[keychain] paired phones not read again: " + why + "; keeping the " + std::to_string(list.size()) +
        " known");
    devicesChanged(std::move(list));
}

void HelperModel::devicesChanged(std::vector<PairedDevice> list) {
    devices.set(std::move(list));
    if (server_) (void)server_->updateKeys(presharedKeys());
}

void HelperModel::unknownIdentity() {
    const TimePoint now = env_.mainLoop->now();
    if (keyringRereading_ || (keyringReread_ && now - *keyringReread_ < kKeyringRereadInterval)) return;
    keyringRereading_ = true;
    keyringReread_ = now;
    std::weak_ptr<HelperModel> weak = weak_from_this();
    keychain_->run<std::vector<PairedDevice>>(
        [store = *store_] { return store.loadChecked(); }, KeychainQueue::readWait,
        [weak](KeychainQueue::Outcome<std::vector<PairedDevice>> outcome) {
            auto model = weak.lock();
            if (!model) return;
            model->keyringRereading_ = false;
            // Still unreadable: the phones known stay, and the start already said why.
            if (!outcome || *outcome.value == *model->devices) return;
            log("[keychain] paired phones read again: " + std::to_string(outcome.value->size()) + " paired");
            model->devicesChanged(std::move(*outcome.value));
        });
}

void HelperModel::forget(const std::string& deviceID) {
    std::weak_ptr<HelperModel> weak = weak_from_this();
    keychain_->run<std::vector<PairedDevice>>(
        [store = *store_, deviceID] {
            store.remove(deviceID);
            return store.loadChecked();
        },
        KeychainQueue::readWait,
        [weak, deviceID](KeychainQueue::Outcome<std::vector<PairedDevice>> outcome) {
            auto model = weak.lock();
            if (!model) return;
            if (outcome) {
                model->devices.set(std::move(*outcome.value));
            } else {
                // Whatever the store did, this phone is not let in again, and the others stay.
                auto kept = *model->devices;
                std::erase_if(kept, [&](const PairedDevice& d) { return d.id == deviceID; });
                log("[keychain] paired phones not read again: " + outcome.error + "; keeping the " +
                    std::to_string(kept.size()) + " known");
                model->devices.set(std::move(kept));
            }
            if (model->server_) {
                (void)model->server_->updateKeys(model->presharedKeys());
                model->server_->disconnect(deviceID);
            }
        });
}

}  // namespace brevanto
