#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/Observable.h"

namespace brevanto {

class HelperModel;
struct PairingRequest;

// The pairing card's job for a user without a panel, and the panel for a second start: what
// the helper says to its own user's local commands, and what it does with their answers.
// Main loop only; the transport (LocalChannel) carries one JSON line per message.
//
// In:  {"watch":"pairing"}                     the request on show now, then every change
//      {"answer":"allow"|"decline","code":"…"}  answers the request showing that code
//      {"open":"panel"}                         opens the panel when this helper has one
// Out: {"pairing":{deviceID,deviceName,code,expires (Unix ms),codeMatched}} or {"pairing":null}
//      {"paired":{"deviceID":…,"deviceName":…}} the phone of the last request was stored
//      {"answered":"allow"|"decline"} or {"refused":"<why>"}
//      {"panel":"opened"|"none"}
//
// The rules are the card's: one request at a time (the server's), the answer only for the
// request still on show and not yet expired, decline ends it at once. The code goes to the
// local user only, never to the log.
class LocalApproval : public std::enable_shared_from_this<LocalApproval> {
public:
    using Client = std::uint64_t;
    using Send = std::function<void(Client, const std::string& line)>;

    // `openPanel` asks for the panel and says whether there is one.
    static std::shared_ptr<LocalApproval> create(std::shared_ptr<HelperModel> model, Send send,
                                                 std::function<bool()> openPanel);

    void received(Client client, const std::string& line);
    void closed(Client client);

    // The request as the approver gets it; "null" when there is none.
    static std::string describe(const std::optional<PairingRequest>& request);

private:
    LocalApproval(std::shared_ptr<HelperModel> model, Send send, std::function<bool()> openPanel);
    void observe();
    void pairingChanged();
    void devicesChanged();
    void answer(Client client, const std::string& answer, const std::string& code);

    std::shared_ptr<HelperModel> model_;
    Send send_;
    std::function<bool()> openPanel_;
    std::set<Client> watchers_;
    // The phone of the last request shown, until it is stored or another request comes.
    std::optional<std::string> lastDeviceID_;
    std::set<std::string> knownDevices_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace brevanto
