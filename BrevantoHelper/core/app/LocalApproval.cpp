/*
 * Turns JSON lines from local clients into actions on the helper model, and sends the model's
 * pairing news back to them. Two subscriptions feed the outgoing side: a change of the request
 * goes to every watcher, and a change of the device list is compared with the ids seen before to
 * tell when the last requesting phone was stored. Incoming text is sorted into a watch, an answer
 * or a wish for the panel, and anything else is refused. Both sides share the watchers, the last
 * device id and the known ids without a lock, so they must run on one loop.
 */
#include "core/app/LocalApproval.h"

#include <nlohmann/json.hpp>

#include "core/log/Log.h"
#include "core/model/HelperModel.h"
#include "core/model/PairingAnswers.h"
#include "link/LogSafe.h"

namespace brevanto {

using json = nlohmann::json;

namespace {

// The replace handler turns invalid UTF-8 into the replacement character instead of throwing. Line
// breaks inside strings are escaped, so a message stays on one line.
std::string line(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json refused(const std::string& why) { return json{{"refused", why}}; }

}  // namespace

std::shared_ptr<LocalApproval> LocalApproval::create(std::shared_ptr<HelperModel> model, Send send,
                                                     std::function<bool()> openPanel) {
    std::shared_ptr<LocalApproval> made(new LocalApproval(std::move(model), std::move(send), std::move(openPanel)));
    // weak_from_this works only once a shared_ptr owns the object, so subscribing cannot move into
    // the constructor.
    made->observe();
    return made;
}

LocalApproval::LocalApproval(std::shared_ptr<HelperModel> model, Send send, std::function<bool()> openPanel)
    : model_(std::move(model)), send_(std::move(send)), openPanel_(std::move(openPanel)) {}

void LocalApproval::observe() {
    // Phones stored before this point count as known; otherwise the first change of the list could
    // report one of them as newly paired.
    for (const auto& device : *model_->devices) knownDevices_.insert(device.id);
    std::weak_ptr<LocalApproval> weak = weak_from_this();
    subscriptions_.push_back(model_->pairing.subscribe([weak](const auto&) {
        if (auto self = weak.lock()) self->pairingChanged();
    }));
    subscriptions_.push_back(model_->devices.subscribe([weak](const auto&) {
        if (auto self = weak.lock()) self->devicesChanged();
    }));
}

std::string LocalApproval::describe(const std::optional<PairingRequest>& request) {
    if (!request) return line(json{{"pairing", nullptr}});
    const auto expires =
        std::chrono::duration_cast<std::chrono::milliseconds>(request->expires.time_since_epoch()).count();
    return line(json{{"pairing",
                      {{"deviceID", request->deviceID},
                       {"deviceName", request->deviceName},
                       {"code", std::string(request->code.digits())},
                       {"expires", expires},
                       {"codeMatched", request->codeMatched}}}});
}

void LocalApproval::pairingChanged() {
    const auto& request = *model_->pairing;
    // Remembered even when nobody watches, and kept when the request becomes empty, because the
    // phone may be stored after its request has gone.
    if (request) lastDeviceID_ = request->deviceID;
    if (watchers_.empty()) return;
    const std::string text = describe(request);
    for (Client client : watchers_) send_(client, text);
}

void LocalApproval::devicesChanged() {
    std::set<std::string> now;
    for (const auto& device : *model_->devices) now.insert(device.id);
    // With known {A}, last request B and a new list {A, B}, B is reported. A known phone that
    // pairs again is not, since its id was there before.
    if (lastDeviceID_ && now.count(*lastDeviceID_) != 0 && knownDevices_.count(*lastDeviceID_) == 0) {
        std::string name;
        for (const auto& device : *model_->devices) {
            if (device.id == *lastDeviceID_) name = device.name;
        }
        const std::string text = line(json{{"paired", {{"deviceID", *lastDeviceID_}, {"deviceName", name}}}});
        for (Client client : watchers_) send_(client, text);
        lastDeviceID_.reset();
    }
    // Replaced on every change, so a phone that was removed counts as new when it comes back.
    knownDevices_ = std::move(now);
}

void LocalApproval::received(Client client, const std::string& text) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object and takes the
    // same refusal.
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object()) {
        send_(client, line(refused("not a message")));
        return;
    }
    // A missing key and a value that is not a string look alike, so {"answer":1} ends in the last
    // branch.
    auto field = [&](const char* key) -> std::optional<std::string> {
        auto found = message.find(key);
        if (found == message.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    if (field("watch") == std::optional<std::string>("pairing")) {
        watchers_.insert(client);
        send_(client, describe(*model_->pairing));
    } else if (auto given = field("answer")) {
        answer(client, *given, field("code").value_or(""));
    } else if (field("open") == std::optional<std::string>("panel")) {
        const bool opened = openPanel_ && openPanel_();
        if (opened) log("[local] a second start asked for the panel");
        send_(client, line(json{{"panel", opened ? "opened" : "none"}}));
    } else {
        send_(client, line(refused("not a message")));
    }
}

void LocalApproval::answer(Client client, const std::string& given, const std::string& code) {
    if (given != "allow" && given != "decline") {
        send_(client, line(refused("the answer is allow or decline")));
        return;
    }
    const auto& request = *model_->pairing;
    // Only the request the user saw: a code that has since been replaced by another phone's
    // must not be allowed by an answer meant for the first.
    if (!request) {
        send_(client, line(refused("no phone is waiting")));
        return;
    }
    if (code != request->code.digits()) {
        send_(client, line(refused("that request has ended")));
        return;
    }
    // The moment of expiry itself already counts as too late.
    if (model_->mainLoop()->wallNow() >= request->expires) {
        send_(client, line(refused("the code has expired")));
        return;
    }
    log("[local] pairing " + std::string(given == "allow" ? "allowed" : "declined") + " for " +
        logSafe(request->deviceName) + " from the command line");
    // Said before the request goes, so the approver hears its answer before the request's end.
    send_(client, line(json{{"answered", given}}));
    if (given == "allow") {
        allowPairing(*model_);
    } else {
        declinePairing(*model_);
    }
}

void LocalApproval::closed(Client client) { watchers_.erase(client); }

}  // namespace brevanto
