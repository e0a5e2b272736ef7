// The whole derivation against one golden vector, computed once with an
// independent implementation (golden_vector.py, python3-cryptography).

#include "PairingTestSupport.h"

#include "link/PairingConstants.h"
#include "link/PairingSecrets.h"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

using test::hex;
using test::toHex;

// SHA-256 over the phone's public key followed by its nonce. The start message carries it, so it
// is checked in the engine test and not in expectGolden.
constexpr const char* commitment = "8590183361e8403ea4a232159f1f9e6bad121e48b755decb6a38214626cd697a";
constexpr const char* transcript = "0e28ef1e6ada28525c093a4457081d91a193dbba3d5b4819fda643131a7ed627";
constexpr const char* psk = "cadacec4b4978993f74fdd20f8752d890d12fa9dfa63f86e46cc293a82904483";
constexpr const char* confirmKey = "09c627dabb0011b5c1d6de40a55bc0d9e0525d409828f54e1772b9b37629400a";
constexpr const char* deviceMac = "381db41057014fc3426af46cc955cd8669a4e271c882da785677cfefa713ff9b";
constexpr const char* helperMac = "8a6a56bf335d1bc9aa06466ec556e7698bc4b453a4ed123a92b930f596ba6c54";
constexpr const char* code = "239234";

// The two MACs are not stored in the secrets but computed on demand from a role tag. One set of
// secrets can therefore produce both the device's and the helper's MAC, and both are checked
// whichever end owns the set.
void expectGolden(const PairingSecrets& s) {
    EXPECT_EQ(toHex(s.transcript), transcript);
    EXPECT_EQ(toHex(s.psk.bytes()), psk);
    EXPECT_EQ(toHex(s.confirmKey.bytes()), confirmKey);
    EXPECT_EQ(s.code.digits(), code);
    EXPECT_EQ(toHex(s.mac(pairing::deviceRoleTag)), deviceMac);
    EXPECT_EQ(toHex(s.mac(pairing::macRoleTag)), helperMac);
}

TEST(PairingDerivation, SecretsMatchTheGoldenVector) {
    const auto device = X25519KeyPair::fromPrivateKey(hex(test::goldenDevicePrivate));
    const auto helper = X25519KeyPair::fromPrivateKey(hex(test::goldenHelperPrivate));
    // Computing the secret from the device's side is enough, because the helper's side gives the
    // same bytes.
    const auto shared = device.sharedSecret(helper.publicKey());
    // The device's ID, key and nonce each have their own place, apart from the helper's. Both ends
    // must pass them in the same roles, not as "mine" and "theirs", or their transcripts and keys
    // would differ.
    expectGolden(PairingSecrets::derive(shared, test::goldenDeviceID, test::goldenHelperID, device.publicKey(),
                                        test::goldenDeviceNonce(), helper.publicKey(), test::goldenHelperNonce()));
}

TEST(PairingDerivation, BothEnginesProduceTheGoldenMessages) {
    auto phone = test::goldenInitiator();
    auto mac = test::goldenResponder();

    const auto start = phone.start();
    ASSERT_TRUE(start.is<PairingMessage::start>());
    EXPECT_EQ(toHex(start.get<PairingMessage::start>()->commitment), commitment);

    // The phone has its secrets once it has handled the offer, the helper only after the reveal.
    // Both are dereferenced below, so these steps must come first.
    const auto reveal = phone.handle(mac.handleStart(start));
    const PairingCode shown = mac.handleReveal(reveal);
    EXPECT_EQ(shown.digits(), code);
    expectGolden(*phone.secrets());
    expectGolden(*mac.secrets());

    // The confirm message carries the MAC for the device's role and the reply the one for the
    // helper's role. The psk itself appears in no message; each end takes it from its own secrets.
    const auto confirm = phone.confirm(code);
    EXPECT_EQ(toHex(confirm.get<PairingMessage::confirm>()->mac), deviceMac);
    const auto confirmation = mac.handleConfirm(confirm);
    EXPECT_EQ(toHex(confirmation.reply.get<PairingMessage::accepted>()->mac), helperMac);
    EXPECT_EQ(toHex(phone.finish(confirmation.reply).key.bytes()), psk);
    EXPECT_EQ(toHex(confirmation.result.key.bytes()), psk);
}

} // namespace
} // namespace brevanto
