// The request dispatcher: every request from a phone becomes work on the Mac here, on the main
// loop, and gets exactly one reply: a state, `done` with the time it took, or `failure`.
#include <algorithm>
#include <chrono>
#include <utility>

#include "audio/MusicRouting.h"
#include "support/DecimalText.h"
#include "core/model/HelperModel.h"
#include "core/log/Log.h"
#include "core/model/PhoneText.h"
#include "link/BrevantoServer.h"
#include "runtime/BackgroundPool.h"
#include "wire/BrevantoService.h"

namespace brevanto {

namespace {

// (whole seconds × 1000 + attoseconds / 10^15): the elapsed time in milliseconds.
double elapsedMilliseconds(Duration elapsed) {
    // Splitting off whole seconds keeps the division exact for the large part: 1,234,567,890 ns
    // gives whole 1 and rest 234,567,890, so 1000 + 234.56789 = 1234.56789 ms.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    const auto whole = nanos / 1'000'000'000;
    const auto rest = nanos % 1'000'000'000;  // attoseconds / 10^15 = nanoseconds / 10^6
    return static_cast<double>(whole) * 1000.0 + static_cast<double>(rest) / 1e6;
}

std::int64_t elapsedMicroseconds(Duration elapsed) {
    // The cast drops the fraction: 1234.56789 ms becomes 1234567 microseconds.
    return static_cast<std::int64_t>(elapsedMilliseconds(elapsed) * 1000.0);
}

ErrorText prefixed(std::string_view prefix, const ErrorText& error) {
    // No error stays no error, so a completion can wrap its result without checking it first.
    if (!error) return std::nullopt;
    return std::string(prefix) + *error;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        // Names are made log-safe one by one, so the result is meant for the log and not for a
        // script.
        out += logSafe(name);
    }
    return out;
}

// Keeps the order and drops the volumes.
std::vector<std::string> namesOf(const MusicRouting::RestoreList& list) {
    std::vector<std::string> names;
    names.reserve(list.size());
    for (const auto& entry : list) names.push_back(entry.first);
    return names;
}

// One request on its way through the dispatcher. Copied into completions, so everything
// it holds is shared.
struct Dispatch {
    // A strong reference: the model lives at least until the last completion holding a copy of
    // this has gone.
    std::shared_ptr<HelperModel> model;
    // A copy of the message, because finish needs it for the log after handle has returned.
    Message request;
    ClientID client;
    // Set in handle, so the reported time includes any waiting for scripts or the pool.
    TimePoint start;
    // Each path through a handler has to end in one call of this, through answer or finish; a path
    // that returns without it leaves the phone waiting.
    ServerPort::Reply reply;

    // Sends a message as it is and logs nothing. Requests that return data use this, while those
    // that only succeed or fail go through finish.
    void answer(Message message) const { reply(std::move(message)); }
    // The model's finish writes the log line and builds the `done` or `failure` that is sent.
    void finish(const ErrorText& error) const { reply(model->finish(request, error, start)); }
    // A completion that answers through finish.
    ErrorCompletion finisher() const {
        // Captures a copy of the whole Dispatch, so the completion can run long after handle has
        // returned.
        return [self = *this](ErrorText error) { self.finish(error); };
    }
    const std::shared_ptr<BackgroundPool>& pool() const { return model->backgroundPool(); }
    std::shared_ptr<PlayerScripts> scripts() const { return model->nowPlaying()->scripts(); }
    MusicRouting& music() const { return model->musicRouting(); }

    // Replies and pushes are never requests.
    template <class Case>
        requires(Case::direction == Direction::helper)
    void operator()(const Case&) const {
        // Accepts only cases whose direction is `helper`. A new request case without an overload
        // of its own is therefore caught by the compiler at std::visit instead of being answered
        // with this failure.
        answer(msg::failure{std::string(kNotARequest)});
    }

    void operator()(const msg::hello& hello) const {
        // The phone chooses its own name, so it is cleaned before it is stored, and made log-safe
        // as well for the log. Only the first 8 characters of the device ID are logged.
        const std::string name = BrevantoServer::cleanDeviceName(hello.deviceName);
        log("[cmd] hello from " + logSafe(name) + " (" + logSafe(firstCharacters(hello.deviceID, 8)) + ")");
        // Keyed by client, so a second hello on the same connection replaces the name instead of
        // adding a phone.
        model->connected.mutate([&](auto& connected) { connected[client] = name; });
        // Must follow the entry above: the model reads AirPlay only while `connected` is not
        // empty.
        model->updatePolling();
        answer(msg::welcome{model->helperName(), model->system().operatingSystemVersion(), BrevantoService::version});
    }

    void operator()(const msg::ping&) const { answer(msg::pong{}); }

    void operator()(const msg::audioGet&) const {
        AudioState state = model->currentAudioState();
        // The next push is computed against what this phone was just told.
        model->audioTold(state);
        answer(msg::audio{std::move(state)});
    }

    void operator()(const msg::volumeSet& set) const {
        // A route here means the phone's volume belongs to Music on its speakers; otherwise it
        // sets the Mac's own output.
        if (music().routeForAudio()) {
            // Changed at once and not put back on failure: the next reading replaces it.
            music().showVolume(set.value);
            // The prefix tells log and phone which of the two volumes failed.
            scripts()->setMusicVolume(set.value, [self = *this](ErrorText error) {
                self.finish(prefixed("music volume: ", error));
            });
        } else {
            model->audio()->apply([value = set.value](AudioControl& audio) { return audio.setVolume(value); }, finisher());
        }
    }

    void operator()(const msg::outputMuteSet& set) const {
        if (music().routeForAudio()) {
            music().showMuted(set.value);
            scripts()->setMusicMute(set.value, [self = *this](ErrorText error) {
                // Pushed on success and on failure alike, and before the reply, so phones have the
                // state by the time the request is answered.
                self.model->pushAudio();
                self.finish(prefixed("music mute: ", error));
            });
        } else {
            model->audio()->apply([value = set.value](AudioControl& audio) { return audio.setOutputMuted(value); },
                                finisher());
        }
    }

    void operator()(const msg::outputSet& set) const {
        // The second half runs in outputChanged, once the Mac has answered, because it must happen
        // whether or not the output was set.
        model->audio()->apply([device = set.deviceID](AudioControl& audio) { return audio.setDefaultOutput(device); },
                            [self = *this](ErrorText outputError) { self.outputChanged(std::move(outputError)); });
    }

    // Ends the output request: at once when Music is not on speakers, otherwise after routing
    // Music back and taking a new reading.
    void outputChanged(ErrorText outputError) const {
        if (!music().isOnSpeakers()) {
            finish(outputError);
            return;
        }
        // Music follows the output back to the Mac, even when the output could not be set.
        music().backToMac([self = *this, outputError](ErrorText routeError) {
            log(std::string("[airplay] music back to the Mac") + (routeError ? ": " + logSafe(*routeError) : ""));
            self.music().read([self, outputError, routeError] {
                // One reply can carry one error, and the output's comes first. If both steps fail,
                // the phone hears of the output and the route's error is found in the log alone.
                self.finish(outputError ? outputError : prefixed("music back to the Mac: ", routeError));
            });
        });
    }

    void operator()(const msg::musicSpeakerSet& set) const {
        // Starts from the wanted speakers, not the last reading, so quick taps build on each
        // other. The name is erased before it is added, so switching on a speaker twice leaves one
        // entry. With Den and Kitchen wanted, Bath on gives Bath, Den, Kitchen.
        std::vector<std::string> list = music().wantedSpeakers();
        std::erase(list, set.name);
        if (set.on) list.push_back(set.name);
        std::sort(list.begin(), list.end());

        // Read once, so that the choice of step and the script it runs use the same value even if
        // the setting changes meanwhile.
        const bool keepMac = *model->levelMeterOn;
        // Switching a single speaker leaves the others untouched. An empty list does not qualify:
        // it means the Mac alone, which takes the full script.
        const bool alone = !list.empty() && music().canSwitchAlone(keepMac);

        std::shared_ptr<PlayerScripts> scripts = this->scripts();
        MusicRouting::RouteStep step;
        if (alone) {
            step = [scripts, name = set.name, on = set.on](ErrorCompletion done) {
                scripts->selectSpeaker(name, on, std::move(done));
            };
        } else {
            step = [scripts, list, keepMac](ErrorCompletion done) {
                scripts->setMusicSpeakers(list, keepMac, std::move(done));
            };
        }
        // The whole list is passed even when the step touches one speaker, because the change is
        // recorded as the complete set of targets.
        music().change(list, std::move(step), [self = *this, list, alone, set](ErrorText error) {
            std::string line = "[airplay] music speakers set to " + (list.empty() ? std::string("the Mac") : joined(list));
            if (alone) line += " (" + logSafe(set.name) + (set.on ? " joined alone)" : " left alone)");
            log(line);
            // The reply waits for a new reading but keeps the change's own error.
            self.music().read([self, error] { self.finish(prefixed("music speakers: ", error)); });
        });
    }

    void operator()(const msg::musicSpeakerVolumeSet& set) const {
        // Shown before the script runs, so the value does not jump back while Music works. It is
        // not restored here on failure.
        music().showSpeakerVolume(set.name, set.volume);
        scripts()->setSpeakerVolume(set.name, set.volume, [self = *this](ErrorText error) {
            self.finish(prefixed("speaker volume: ", error));
        });
    }

    void operator()(const msg::musicRepair&) const {
        // One Music restart at a time; a second request is answered as if it had started one.
        if (music().isRestarting()) return finish(std::nullopt);
        // The selected speakers with their volumes, taken before the restart so that both can be
        // given back afterwards.
        MusicRouting::RestoreList speakers;
        if (const auto& stored = music().speakers()) {
            for (const auto& speaker : *stored) {
                if (speaker.selected) speakers.emplace_back(speaker.name, speaker.volume);
            }
        }
        // Tested before beginRestart; returning after it would leave the restart marked as running
        // with no job to end it.
        if (speakers.empty()) return finish(std::string("music repair: no speakers selected"));

        // Marked now and not in the posted job, so a second request that arrives before the job
        // runs already sees a restart.
        music().beginRestart();
        log("[airplay] restarting Music for " + joined(namesOf(speakers)));
        // Posted, so the `done` below goes out first. Its time covers the start of the repair and
        // not the restart itself. The meter setting is captured as it is now.
        model->mainLoop()->post([model = model, speakers, keepMac = *model->levelMeterOn] {
            model->musicRouting().repair(speakers, keepMac);
        });
        finish(std::nullopt);
    }

    void operator()(const msg::musicSpeakerRevive& revive) const {
        if (music().isRestarting()) return finish(std::nullopt);
        const auto& stored = music().speakers();
        // Points into the stored list, so it is used only within this call; the posted job gets
        // its own list.
        const AirPlaySpeaker* lost = nullptr;
        if (stored) {
            for (const auto& speaker : *stored) {
                if (speaker.name == revive.name) {
                    lost = &speaker;
                    break;
                }
            }
        }
        // The phone gets the name back as it sent it; finish makes the text log-safe for the log
        // line.
        if (!lost) return finish("music revive: no speaker " + revive.name);

        music().beginRestart();
        // Built by the routing from the stored list and the lost speaker, so the restart covers
        // more than the one name requested.
        const MusicRouting::RestoreList speakers = MusicRouting::reviveList(*stored, *lost);

        log("[airplay] restarting Music to reach " + logSafe(revive.name) + ", speakers " + joined(namesOf(speakers)));
        model->mainLoop()->post([model = model, speakers, keepMac = *model->levelMeterOn] {
            model->musicRouting().revive(speakers, keepMac);
        });
        finish(std::nullopt);
    }

    void operator()(const msg::headphonesConnect& connect) const {
        const std::string name = music().headphonesName(connect.address);
        log("[bluetooth] connecting " + logSafe(name));
        // The connect may block, so it runs off the main loop.
        std::shared_ptr<AudioControl> audio = model->audio();
        // The work on the pool holds the audio control and a copy of the address, nothing else of
        // the model.
        pool()->run(
            model->mainLoop(), [audio, address = connect.address] { return audio->connectHeadphones(address); },
            [self = *this, address = connect.address](ErrorText error) {
                // Returns before the wait is posted: after a failed connect there is no output to
                // wait for.
                if (error) return self.finish("headphones: " + *error);
                // The phone is told `done` once the connection stands. Waiting for the output and
                // switching to it go on after the reply.
                self.model->mainLoop()->post([model = self.model, address] { model->musicRouting().awaitHeadphonesOutput(address); });
                self.finish(std::nullopt);
            });
    }

    void operator()(const msg::micMuteSet& set) const {
        model->audio()->apply([value = set.value](AudioControl& audio) { return audio.setInputMuted(value); }, finisher());
    }

    void operator()(const msg::callGet&) const { answer(msg::call{model->call()->current()}); }

    void operator()(const msg::callAction& action) const { model->call()->perform(action.value, finisher()); }

    void operator()(const msg::nowPlayingGet&) const {
        // The snapshot is taken inside the completion, so the reply includes whatever the refresh
        // brought.
        model->nowPlaying()->refreshIfDue("command", [self = *this] {
            self.answer(msg::nowPlaying{self.model->nowPlaying()->snapshot()});
        });
    }

    void operator()(const msg::coverGet& get) const {
        // A missing cover is not a failure: the phone gets the track ID with no data, and the log
        // shows 0 bytes.
        model->nowPlaying()->cover(get.trackID, [self = *this, trackID = get.trackID](std::optional<codec::Bytes> data) {
            const double ms = elapsedMilliseconds(self.model->mainLoop()->now() - self.start);
            const std::size_t bytes = data ? data->size() : 0;
            log("[cmd] cover " + logSafe(trackID) + " in " + oneDecimal(ms) + " ms: " + std::to_string(bytes) + " bytes");
            self.answer(msg::cover{trackID, std::move(data)});
        });
    }

    void operator()(const msg::player& player) const {
        model->nowPlaying()->perform(player.command, player.which, finisher());
    }

    void operator()(const msg::mediaKey& key) const { model->extras()->pressMediaKey(key.value, finisher()); }

    void operator()(const msg::watchMusic& watch) const {
        // Polling follows the set, not this one request.
        model->nowPlaying()->setWatching(model->watch(Watchers::Kind::music, client, watch.value));
        finish(std::nullopt);
    }

    void operator()(const msg::watchLevels& watch) const {
        // The watcher is recorded before updateMeter, which has to decide from the new set.
        model->watch(Watchers::Kind::levels, client, watch.value);
        model->updateMeter();
        finish(std::nullopt);
    }

    void operator()(const msg::requestAccess& request) const {
        // The prompt waits for the user; the phone learns the answer from later pushes.
        model->mainLoop()->post([model = model, player = request.value] { model->nowPlaying()->requestAccess(player, [] {}); });
        finish(std::nullopt);
    }

    void operator()(const msg::windowsGet&) const {
        // While the windows timer runs, its last snapshot answers at once. Without a timer, or
        // before its first snapshot, a new one is taken.
        if (model->windows()->hasTimer()) {
            if (auto last = model->windows()->last()) return answer(msg::windows{std::move(*last)});
        }
        model->windows()->snapshot(true, [self = *this](WindowSnapshot snapshot) {
            self.answer(msg::windows{std::move(snapshot)});
        });
    }

    void operator()(const msg::windowPlace& place) const {
        model->windows()->place(place.window, place.placement, finisher());
    }

    void operator()(const msg::watchWindows& watch) const {
        // As with music, the result of recording this client drives the watching, so one phone
        // leaving need not stop it for the others.
        model->windows()->watch(model->watch(Watchers::Kind::windows, client, watch.value));
        finish(std::nullopt);
    }

    void operator()(const msg::windowsArrange& arrange) const { model->windows()->arrange(arrange.value, finisher()); }

    void operator()(const msg::windowsAllow&) const {
        // The callback carries no error, so the reply is `done` however the user answers; it does
        // not mean access was granted.
        model->promptForAccessibility([self = *this] { self.finish(std::nullopt); });
    }

    void operator()(const msg::desktopShow& show) const { model->windows()->showDesktop(show.value, finisher()); }

    void operator()(const msg::iconGet& get) const {
        // Reading and drawing an icon takes milliseconds: other phones must not wait for it.
        std::shared_ptr<MacExtras> extras = model->extras();
        pool()->run(
            model->mainLoop(), [extras, id = get.bundleID] { return extras->appIconPNG(id, 96); },
            [self = *this, id = get.bundleID](std::optional<codec::Bytes> png) {
                // An absent icon is sent as a reply without data, together with the ID, so the
                // phone can match it to its request.
                self.answer(msg::icon{id, std::move(png)});
            });
    }

    // Still answered, with a fixed text, so a phone that sends it gets its one reply.
    void operator()(const msg::testWindowOpen&) const { answer(msg::failure{std::string(kTestWindowGone)}); }

    void operator()(const msg::switchesGet&) const {
        model->switches()->read([self = *this](const std::vector<SwitchState>& states) { self.answer(msg::switches{states}); });
    }

    void operator()(const msg::switchSet& set) const { model->switches()->set(set.value, set.on, finisher()); }

    void operator()(const msg::switchAllow& allow) const {
        // `allow` reports no result, so this too is answered with `done` in each case.
        model->switches()->allow(allow.value, [self = *this] { self.finish(std::nullopt); });
    }

    void operator()(const msg::macAction& action) const { model->switches()->perform(action.value, finisher()); }

    void operator()(const msg::shortcutsGet&) const {
        std::shared_ptr<MacButtons> buttons = model->buttons();
        // Listing runs on the pool so that other phones' requests are not held up; the log and the
        // reply follow on the main loop.
        pool()->run(
            model->mainLoop(), [buttons] { return buttons->listShortcuts(); },
            [self = *this](std::vector<MacShortcut> shortcuts) {
                log("[shortcuts] " + std::to_string(shortcuts.size()) + " shortcuts");
                self.answer(msg::shortcuts{std::move(shortcuts)});
            });
    }

    void operator()(const msg::macStatusGet&) const { answer(msg::macStatus{model->macStats()->read()}); }

    void operator()(const msg::levelMeterSet& set) const {
        // The same setting is read as `keepMac` by the speaker, repair and revive requests, so it
        // also affects their later route changes.
        model->setLevelMeterOn(set.value);
        finish(std::nullopt);
    }

    void operator()(const msg::shortcutRun& run) const {
        // Only the fact is logged, not which shortcut; key presses and opened apps are treated the
        // same way below.
        log("[shortcuts] run");
        model->buttons()->run(run.id, finisher());
    }

    void operator()(const msg::keyPress& press) const {
        model->buttons()->press(press.value, [self = *this](ErrorText error) {
            log(error ? "[keys] press: " + logSafe(*error) : std::string("[keys] press"));
            self.finish(error);
        });
    }

    void operator()(const msg::appOpen& open) const {
        model->buttons()->openApp(open.bundleID, [self = *this](ErrorText error) {
            log(error ? "[apps] open: " + logSafe(*error) : std::string("[apps] open"));
            self.finish(error);
        });
    }

    void operator()(const msg::linkOpen& open) const {
        // The host is worked out while the message is still at hand, and it alone is logged, so
        // the rest of the link stays out of the log.
        model->buttons()->openLink(open.value, [self = *this, host = linkHost(open.value)](ErrorText error) {
            log("[links] open " + logSafe(host) + (error ? ": " + logSafe(*error) : std::string()));
            self.finish(error);
        });
    }

    void operator()(const msg::appsGet&) const {
        std::shared_ptr<MacButtons> buttons = model->buttons();
        pool()->run(
            model->mainLoop(), [buttons] { return buttons->installedApps(); },
            [self = *this](std::vector<MacApp> apps) {
                log("[apps] " + std::to_string(apps.size()) + " apps");
                self.answer(msg::apps{std::move(apps)});
            });
    }

    void operator()(const msg::bench& bench) const {
        // Answered with a report when the bench is over, which may take a while; the main loop
        // serves other requests meanwhile.
        model->bench(bench.value, [self = *this](std::string report) { self.answer(msg::report{std::move(report)}); });
    }
};

}  // namespace

void HelperModel::handle(const Message& request, ClientID client, ServerPort::Reply reply) {
    // The request's time starts here, on the main loop.
    const TimePoint start = mainLoop()->now();
    // Holds its own copy of the request, but the visit below passes each handler a reference into
    // the caller's message. Anything a completion needs must therefore be captured by value.
    const Dispatch dispatch{shared_from_this(), request, client, start, std::move(reply)};
    std::visit(dispatch, request.value);
}

// Turns an outcome into the reply and writes the one log line for it. The time is in microseconds
// in both: a request that took 2.5 ms is logged and sent as 2500. A failure carries its text and
// no time.
Message HelperModel::finish(const Message& request, const ErrorText& error, TimePoint since) {
    const std::int64_t micros = elapsedMicroseconds(mainLoop()->now() - since);
    // A failure text can carry a phone's words ("music revive: no speaker <name>").
    log("[cmd] " + commandName(request) + " \xE2\x86\x92 " + (error ? logSafe(*error) : std::string("ok")) + " in " +
        std::to_string(micros) + " \xC2\xB5s");
    if (error) return msg::failure{*error};
    return msg::done{micros};
}

std::string HelperModel::commandName(const Message& message) { return std::string(message.name()); }

}  // namespace brevanto
