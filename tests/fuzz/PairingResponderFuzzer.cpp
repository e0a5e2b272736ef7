// The helper's pairing engine fed arbitrary sequences of messages: honest ones from two phones
// whose keys the harness holds, tampered ones, and anything that decodes from raw bytes, each
// given to any of the three steps. Nothing crashes; a step that fails leaves the engine as it
// was; a confirmation is accepted only when it is the proof of a phone holding the private key
// that was revealed and committed to; and the honest sequence always pairs.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "link/PairingConstants.h"
#include "link/PairingCrypto.h"
#include "link/PairingError.h"
#include "link/PairingInitiator.h"
#include "link/PairingResponder.h"
#include "link/PairingSecrets.h"

using namespace brevanto;

namespace {

// This id goes to the responder, into the offer and into the secrets proofOf derives. All three
// must use the same one, or an honest proof would no longer match and every accepted confirmation
// would abort the run.
const std::string kHelperID = "HELPER-1";
const std::string kHelperName = "Test Mac";

Bytes filled(std::uint8_t value, std::size_t n = 32) { return Bytes(n, value); }

// The key pair is kept beside the initiator built from it, because proofOf needs the private key
// to work out for itself what this phone could prove.
struct Phone {
    X25519KeyPair keys;
    PairingInitiator initiator;
};

// Fixed keys keep every run reproducible; two phones, so that one can try to finish the
// other's pairing.
const std::vector<Phone>& phones() {
    // Built on the first call and shared by every later input. The list is const, so a step that
    // has to advance an initiator works on a copy and leaves no state behind for the next input.
    static const std::vector<Phone> all = [] {
        std::vector<Phone> out;
        const char* ids[] = {"PHONE-0", "PHONE-1"};
        const char* names[] = {"Anna's iPhone", "Mallory"};
        for (int i = 0; i < 2; ++i) {
            // Phone 0 gets a private key of 0x11 bytes and a nonce of 0xA0 bytes, phone 1 gets
            // 0x22 and 0xA1. The helper uses 0x33 and 0x44, so no two parties share a key or a
            // nonce.
            auto keys = X25519KeyPair::fromPrivateKey(filled(std::uint8_t(0x11 * (i + 1))));
            out.push_back(Phone{keys, PairingInitiator(ids[i], names[i], keys, filled(std::uint8_t(0xA0 + i)))});
        }
        return out;
    }();
    return all;
}

const X25519KeyPair& helperKeys() {
    static const X25519KeyPair keys = X25519KeyPair::fromPrivateKey(filled(0x33));
    return keys;
}

// Everything a step may change, to check that a failed step changed nothing.
struct Snapshot {
    std::optional<PairingResponder::Device> device;
    // Tells a responder without secrets from one whose secrets are set, whatever the fields below
    // hold.
    bool hasSecrets = false;
    std::string code;
    Bytes psk, confirmKey, transcript;

    // Copies everything out, so that the snapshot keeps the old values while the responder goes on
    // to its next step.
    explicit Snapshot(const PairingResponder& r) : device(r.device()) {
        if (const auto& s = r.secrets()) {
            hasSecrets = true;
            code = std::string(s->code.digits());
            psk = s->psk.copyBytes();
            confirmKey = s->confirmKey.copyBytes();
            transcript = s->transcript;
        }
    }
    bool operator==(const Snapshot& o) const {
        // Both sides must agree on having a device before either is dereferenced; the
        // short-circuit keeps the comparison away from an empty optional.
        const bool sameDevice = device.has_value() == o.device.has_value() &&
                                (!device || (device->id == o.device->id && device->name == o.device->name &&
                                             device->commitment == o.device->commitment));
        return sameDevice && hasSecrets == o.hasSecrets && code == o.code && psk == o.psk &&
               confirmKey == o.confirmKey && transcript == o.transcript;
    }
};

// The hash runs over the key followed directly by the nonce, with no length or separator between
// them. 32 + 32 bytes and 33 + 31 bytes with the same content give the same commitment, so the
// size of a revealed key has to be checked separately.
Bytes commitmentOf(const Bytes& publicKey, const Bytes& nonce) {
    Bytes joined = publicKey;
    joined.insert(joined.end(), nonce.begin(), nonce.end());
    return pairing::sha256(joined);
}

// The result can equal the original, for instance when the resize picks the length the bytes
// already have. The checks in the loop therefore judge the values in a message and do not assume
// that a tampered one must fail.
Bytes tampered(Bytes bytes, FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            // An empty value stays as it is, since size() - 1 would wrap around to a huge index.
            if (!bytes.empty()) {
                const auto at = in.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1);
                bytes[at] ^= std::uint8_t(1u << in.ConsumeIntegralInRange<int>(0, 7));
            }
            return bytes;
        case 1:
            // A 32-byte value ends up between 0 and 40 bytes long: cut short, unchanged, or padded
            // with zero bytes.
            bytes.resize(in.ConsumeIntegralInRange<std::size_t>(0, bytes.size() + 8));
            return bytes;
        case 2:
            return filled(0);  // an all-zero key: the agreement itself fails
        default:
            return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));
    }
}

// The proof the phone holding `phone`'s private key would send for what the responder saw.
std::optional<Bytes> proofOf(const Phone& phone, const PairingResponder& r, const Bytes& revealedKey,
                             const Bytes& revealedNonce) {
    try {
        const SymmetricKey shared = phone.keys.sharedSecret(r.publicKey());
        // The id is the one the responder remembered and the key and nonce are the revealed ones,
        // but the shared secret comes from this phone's own private key. The caller must have made
        // sure that a device is present, as r.device() is dereferenced here.
        const PairingSecrets s = PairingSecrets::derive(shared, r.device()->id, kHelperID, revealedKey, revealedNonce,
                                                        r.publicKey(), r.nonce());
        return s.mac(pairing::deviceRoleTag);
    } catch (const PairingError&) {
    } catch (const CryptoError&) {
    }
    // A phone that cannot complete the agreement has no proof. An empty optional compares unequal
    // to any MAC, so the caller needs no special case for it.
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    PairingResponder responder(kHelperID, kHelperName, helperKeys(), filled(0x44));
    // The one reply a start may get. It depends only on the helper's fixed values, so it can be
    // built before any start and also serves to bring copies of the phones' initiators forward.
    const PairingMessage offer{PairingMessage::offer{kHelperID, kHelperName, responder.publicKey(), responder.nonce()}};

    // Both are set together, and only after a reveal has passed its checks, so a refused reveal
    // cannot replace the values that a later confirmation is judged by.
    std::optional<Bytes> revealedKey, revealedNonce;  // of the reveal the responder accepted
    for (int step = 0; step < 24 && in.remaining_bytes() > 0; ++step) {
        // The phone is picked anew for each step, so a start from one can be followed by a reveal
        // or a confirmation from the other.
        const Phone& phone = phones()[in.ConsumeIntegralInRange<std::size_t>(0, 1)];
        const auto& honest = phone.initiator;
        // Set only for an unaltered confirmation; it turns on the checks that both ends hold the
        // same key and that an honest phone is not refused.
        bool honestConfirm = false;
        std::optional<PairingMessage> message;
        switch (in.ConsumeIntegralInRange<int>(0, 8)) {
            case 0:
                message = honest.start();
                break;
            case 1: {  // a start with any fields, its commitment maybe over a key of the phone's choice
                PairingMessage::start s{in.ConsumeRandomLengthString(40), in.ConsumeRandomLengthString(40), {}};
                if (in.ConsumeBool())
                    s.commitment = commitmentOf(tampered(honest.publicKey(), in), tampered(honest.nonce(), in));
                else
                    s.commitment = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));
                message = PairingMessage{s};
                break;
            }
            case 2:
                // This fits only a remembered commitment over the same phone's key and nonce.
                // After phone 0's start, phone 1's reveal hashes to something else and has to be
                // refused.
                message = PairingMessage{PairingMessage::reveal{honest.publicKey(), honest.nonce()}};
                break;
            case 3: {
                Bytes key = in.ConsumeBool() ? tampered(honest.publicKey(), in) : honest.publicKey();
                Bytes nonce = in.ConsumeBool() ? tampered(honest.nonce(), in) : honest.nonce();
                message = PairingMessage{PairingMessage::reveal{std::move(key), std::move(nonce)}};
                break;
            }
            case 4: {  // the phone's own confirmation, as it computes it from the offer
                // Handling the offer advances the initiator, so it is done on a copy. This runs
                // outside the try below: an exception here escapes the target and is not counted
                // as a refusal by the responder.
                PairingInitiator copy = honest;
                copy.handle(offer);
                message = copy.confirm(copy.code()->digits());
                honestConfirm = true;
                break;
            }
            case 5: {
                PairingInitiator copy = honest;
                copy.handle(offer);
                const PairingMessage confirm = copy.confirm(copy.code()->digits());
                Bytes mac = confirm.get<PairingMessage::confirm>()->mac;
                const auto at = in.ConsumeIntegralInRange<std::size_t>(0, mac.size() - 1);
                // XOR with a single set bit always changes the byte, for example 0x1F with bit 3
                // becomes 0x17, so this MAC differs from the honest one in exactly one bit.
                mac[at] ^= std::uint8_t(1u << in.ConsumeIntegralInRange<int>(0, 7));
                message = PairingMessage{PairingMessage::confirm{std::move(mac)}};
                break;
            }
            case 6:
                message = PairingMessage{PairingMessage::confirm{
                    in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40))}};
                break;
            case 7:  // whatever a frame decodes to
                message = PairingMessage::tryDecode(in.ConsumeRandomLengthString(300));
                break;
            default: {  // the helper's own messages, sent back at it
                const Bytes bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));
                switch (in.ConsumeIntegralInRange<int>(0, 2)) {
                    case 0: message = offer; break;
                    case 1: message = PairingMessage{PairingMessage::accepted{bytes}}; break;
                    default: message = PairingMessage{PairingMessage::rejected{in.ConsumeRandomLengthString(20)}}; break;
                }
                break;
            }
        }
        // Bytes that do not decode leave no message; the step still counts towards the limit of
        // 24.
        if (!message) continue;

        // Usually the step that matches the message, sometimes any step.
        int which = message->is<PairingMessage::start>() ? 0 : message->is<PairingMessage::reveal>() ? 1 : 2;
        // One value in eight redraws the step, and a third of the redraws land on the same step
        // again, so about one message in twelve goes to the wrong handler. Once the input has run
        // out, both draws give 0 and the message goes to handleStart.
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) which = in.ConsumeIntegralInRange<int>(0, 2);

        // Taken right before the call, together with the two flags, because after a successful
        // step the responder no longer shows whether it had a device or secrets beforehand.
        const Snapshot before(responder);
        const bool hadDevice = responder.device().has_value();
        const bool hadSecrets = responder.secrets().has_value();
        try {
            if (which == 0) {
                // A refusal is an exception, so the checks after the call run only for an accepted
                // message. The get must then find a start; a null pointer means that another kind
                // of message was let through.
                const PairingMessage reply = responder.handleStart(*message);
                const auto* s = message->get<PairingMessage::start>();
                FUZZ_CHECK(s && !hadDevice, "a start was accepted out of order");
                FUZZ_CHECK(reply == offer, "the offer is not the helper's id, name, key and nonce");
                FUZZ_CHECK(responder.device()->id == s->deviceID && responder.deviceName() == s->deviceName &&
                               responder.device()->commitment == s->commitment,
                           "the start was not remembered as received");
            } else if (which == 1) {
                const PairingCode code = responder.handleReveal(*message);
                const auto* r = message->get<PairingMessage::reveal>();
                FUZZ_CHECK(r && hadDevice && !hadSecrets, "a reveal was accepted out of order");
                // The commitment is recomputed here from the revealed values, independently of the
                // comparison inside the responder.
                FUZZ_CHECK(commitmentOf(r->publicKey, r->nonce) == responder.device()->commitment,
                           "a reveal was accepted that does not match the commitment");
                FUZZ_CHECK(r->publicKey.size() == 32, "a key that is not 32 bytes was accepted");
                FUZZ_CHECK(code.digits().size() == 6 &&
                               std::all_of(code.digits().begin(), code.digits().end(),
                                           [](char c) { return c >= '0' && c <= '9'; }),
                           "the code is not six digits");
                FUZZ_CHECK(code == responder.secrets()->code, "the code shown is not the derived one");
                revealedKey = r->publicKey;
                revealedNonce = r->nonce;
            } else {
                const PairingResponder::Confirmation confirmation = responder.handleConfirm(*message);
                const auto* c = message->get<PairingMessage::confirm>();
                FUZZ_CHECK(c && hadDevice && hadSecrets && revealedKey, "a confirmation was accepted out of order");
                bool proven = false;
                // Both phones are tried, not just the one picked for this step: what counts is who
                // holds the revealed private key, whatever id the start gave and whichever way the
                // message was made.
                for (const Phone& p : phones()) {
                    if (proofOf(p, responder, *revealedKey, *revealedNonce) == c->mac) proven = true;
                }
                FUZZ_CHECK(proven, "paired without the proof of a phone holding the revealed key");
                FUZZ_CHECK(confirmation.result.peerID == responder.device()->id &&
                               confirmation.result.peerName == responder.device()->name &&
                               confirmation.result.key == responder.secrets()->psk,
                           "the result is not the started phone with the derived key");
                // Confirming again with the same message must succeed and give the same reply. The
                // snapshot check after the branches covers the state after both calls.
                FUZZ_CHECK(responder.handleConfirm(*message).reply == confirmation.reply,
                           "a repeated confirmation got another answer");
                if (honestConfirm) {  // the phone accepts the helper's proof and holds the same key
                    // A fresh copy that has seen only the offer checks the helper's reply. If
                    // finish throws a PairingError, it lands in the handler below, where an honest
                    // confirmation that went unaccepted aborts the run.
                    PairingInitiator copy = honest;
                    copy.handle(offer);
                    FUZZ_CHECK(copy.finish(confirmation.reply).key == confirmation.result.key,
                               "the two ends hold different keys");
                }
            }
            // An accepted start or reveal is meant to change the responder, so only the
            // confirmation is held to leaving it untouched.
            FUZZ_CHECK(which != 2 || Snapshot(responder) == before, "a confirmation changed the responder");
        } catch (const PairingError&) {
            FUZZ_CHECK(Snapshot(responder) == before, "a failed step changed the responder");
            // The honest sequence must go through: the phone's own start, reveal and confirmation.
            if (honestConfirm && which == 2 && hadSecrets && responder.device()->id == honest.deviceID() &&
                responder.device()->commitment == commitmentOf(honest.publicKey(), honest.nonce()) &&
                revealedKey == honest.publicKey() && revealedNonce == honest.nonce()) {
                // The conditions above include the id because a start may carry an honest
                // commitment under a made-up id. The secrets then cover that other id, and
                // refusing the phone's proof is the right answer.
                FUZZ_CHECK(false, "the honest phone's confirmation was refused");
            }
        } catch (const CryptoError&) {
            // A failed agreement arrives as another exception type than a refusal, but is held to
            // the same rule. Exceptions of other types are not caught and end the run.
            FUZZ_CHECK(Snapshot(responder) == before, "a failed key agreement changed the responder");
            FUZZ_CHECK(which == 1, "only the reveal agrees on a key");
        }
    }
    return 0;
}
