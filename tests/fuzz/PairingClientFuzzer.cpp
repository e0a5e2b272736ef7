// The phone's pairing client against a hostile helper, over the scripted connection on
// virtual time. The helper answers with honest, tampered or made-up messages, garbage,
// closes and silence, in any order; the phone types the right code or a wrong one, cancels
// or goes away. Every completion runs exactly once, the ending is reported at most once, the
// phone sends start, reveal and confirmation only in that order, and it reports a paired
// helper only when the helper proved it holds the key of the code the phone typed.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "link/FakeConnection.h"
#include "link/PairingMessage.h"
#include "link/PairingResponder.h"
#include "phone/PairingClient.h"
#include "runtime/ManualLoop.h"

using namespace brevanto;

namespace {

struct Seen {
    int connects = 0;
    bool connected = false;
    int confirmsAsked = 0;
    int confirmsDone = 0;
    std::vector<PairingResult> paired;
    int ended = 0;
};

Bytes filled(std::uint8_t value, std::size_t n = 32) { return Bytes(n, value); }

// The honest helper's side, fed what the phone sent.
struct Helper {
    PairingResponder responder{"H1", "Helper", X25519KeyPair::fromPrivateKey(filled(0x33)), filled(0x44)};
    std::size_t handled = 0;  // frames of the phone already fed to the responder
    std::optional<PairingMessage> offer;
    std::optional<PairingResponder::Confirmation> confirmation;

    // Feeds the phone's new frames; a step that fails leaves the responder as it was.
    void catchUp(const std::vector<std::string>& frames) {
        for (; handled < frames.size(); ++handled) {
            const auto message = PairingMessage::tryDecode(frames[handled]);
            if (!message) continue;
            try {
                if (message->is<PairingMessage::start>()) {
                    if (!offer) offer = responder.handleStart(*message);
                } else if (message->is<PairingMessage::reveal>()) {
                    if (offer && !responder.secrets()) responder.handleReveal(*message);
                } else if (message->is<PairingMessage::confirm>()) {
                    if (responder.secrets() && !confirmation) confirmation = responder.handleConfirm(*message);
                }
            } catch (const std::exception&) {
            }
        }
    }
};

Bytes someBytes(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: return filled(in.ConsumeIntegral<std::uint8_t>());
        case 1: return filled(0);
        default: return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));
    }
}

void checkSentInOrder(const std::vector<std::string>& frames) {
    int stage = 0;  // 0 nothing, 1 start, 2 reveal, 3 confirm
    for (const auto& frame : frames) {
        const auto message = PairingMessage::tryDecode(frame);
        FUZZ_CHECK(message.has_value(), "the phone sent a frame that is no pairing message");
        if (message->is<PairingMessage::start>()) {
            FUZZ_CHECK(stage == 0, "a second start");
            stage = 1;
        } else if (message->is<PairingMessage::reveal>()) {
            FUZZ_CHECK(stage == 1, "a reveal out of order");
            stage = 2;
        } else if (message->is<PairingMessage::confirm>()) {
            FUZZ_CHECK(stage >= 2, "a confirmation before the reveal");
            stage = 3;
        } else {
            FUZZ_CHECK(false, "the phone sent a helper's message");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto loop = ManualLoop::create("fuzz");
    auto queue = loop->makeQueue(PairingClient::kQueueLabel);
    auto connection = FakeConnection::create();
    auto client = PairingClient::create(loop, connection, "phone-1", "Fuzz Phone", queue);
    auto seen = std::make_shared<Seen>();
    client->setOnEnded([seen](ClientError) { ++seen->ended; });
    client->connect([seen](Result<std::string> result) {
        ++seen->connects;
        seen->connected = result.ok();
    });
    Helper helper;
    bool honestAccepted = false;  // the helper sent the responder's own proof

    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: connection->deliverState(ConnectionState::ready()); break;
        case 1:
            connection->deliverState(ConnectionState::waiting(LinkError::network(std::make_error_code(std::errc::connection_refused))));
            break;
        case 2: connection->deliverState(ConnectionState::failed(LinkError::network(std::make_error_code(std::errc::timed_out)))); break;
        default: break;
    }
    loop->runUntilIdle();

    for (int step = 0; step < 40 && in.remaining_bytes() > 0; ++step) {
        helper.catchUp(connection->sentFrames());
        switch (in.ConsumeIntegralInRange<int>(0, 11)) {
            case 0:  // the honest offer
                if (helper.offer) connection->feedFrame(helper.offer->encode());
                break;
            case 1: {  // an offer of the helper's choosing
                PairingMessage::offer offer{in.ConsumeRandomLengthString(20), in.ConsumeRandomLengthString(20),
                                            in.ConsumeBool() ? helper.responder.publicKey() : someBytes(in),
                                            in.ConsumeBool() ? helper.responder.nonce() : someBytes(in)};
                connection->feedFrame(PairingMessage{offer}.encode());
                break;
            }
            case 2:  // the honest proof, once the phone confirmed
                if (helper.confirmation) {
                    connection->feedFrame(helper.confirmation->reply.encode());
                    honestAccepted = true;
                }
                break;
            case 3:
                connection->feedFrame(PairingMessage{PairingMessage::accepted{someBytes(in)}}.encode());
                break;
            case 4:
                connection->feedFrame(PairingMessage{PairingMessage::rejected{in.ConsumeRandomLengthString(20)}}.encode());
                break;
            case 5:  // whatever bytes
                connection->feed(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64)));
                break;
            case 6:
                if (in.ConsumeBool())
                    connection->feedEndOfStream();
                else
                    connection->feedError(LinkError::network(std::make_error_code(std::errc::connection_reset)));
                break;
            case 7:
                loop->advanceBy(std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 140'000)));
                break;
            case 8:  // the user types, once connect has finished, again only after a failure
                if (client && seen->connects == 1 && seen->confirmsDone == seen->confirmsAsked && seen->paired.empty()) {
                    std::string typed = in.ConsumeBool() && client->code() ? *client->code() : in.ConsumeRandomLengthString(12);
                    ++seen->confirmsAsked;
                    client->confirm(std::move(typed), [seen](Result<PairingResult> result) {
                        ++seen->confirmsDone;
                        if (result.ok()) seen->paired.push_back(result.value());
                    });
                }
                break;
            case 9:
                if (client) client->cancel();
                break;
            case 10:
                client.reset();
                break;
            default:
                loop->runUntilIdle();
                break;
        }
        loop->runUntilIdle();
    }

    // Every wait ends: by its answer, its time-out, or the client going away.
    loop->advanceBy(PairingClient::kAnswerTimeout + std::chrono::seconds(1));
    client.reset();
    loop->advanceBy(PairingClient::kAnswerTimeout + std::chrono::seconds(1));
    loop->runUntilIdle();

    FUZZ_CHECK(seen->connects == 1, "connect did not complete exactly once");
    FUZZ_CHECK(seen->confirmsDone == seen->confirmsAsked, "a confirm did not complete exactly once");
    FUZZ_CHECK(seen->ended <= 1, "the ending was reported more than once");
    checkSentInOrder(connection->sentFrames());
    FUZZ_CHECK(seen->paired.size() <= 1, "paired more than once");
    if (!seen->paired.empty()) {
        helper.catchUp(connection->sentFrames());
        FUZZ_CHECK(honestAccepted && helper.confirmation, "paired without the helper's proof");
        FUZZ_CHECK(seen->paired[0].key == helper.confirmation->result.key, "the phone and the helper hold other keys");
        // The helper's id is part of what the proof covers; its name is not.
        FUZZ_CHECK(seen->paired[0].peerID == "H1", "paired with another helper than the one that proved the key");
    }
    return 0;
}
