// The two engines against each other: a whole exchange, every failure of the
// steps, the typed-code rules, and that a failed step changes nothing.

#include "PairingTestSupport.h"

#include "link/PairingConstants.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brevanto {
namespace {

using K = PairingError::Kind;
using test::pairingErrorOf;

// Every message crosses the wire form on its way, as it does between the ends.
PairingMessage overTheWire(const PairingMessage& m) { return PairingMessage::decode(m.encode()); }

TEST(PairingProtocol, BothEndsAgreeOnKeyCodeAndConfirmations) {
    PairingInitiator phone("7E1F3D2A-0000-4000-8000-000000000001", "Anna's iPhone");
    PairingResponder mac("helper-1", "Studio Mac");
    // Neither end knows anything about its peer before the first message: the code appears on the
    // phone with the offer, the device name on the helper with the start.
    EXPECT_FALSE(phone.code());
    EXPECT_FALSE(mac.deviceName());

    const auto offer = overTheWire(mac.handleStart(overTheWire(phone.start())));
    EXPECT_EQ(mac.deviceName(), "Anna's iPhone");
    const auto reveal = overTheWire(phone.handle(offer));
    const PairingCode shown = mac.handleReveal(reveal);

    // An ASSERT rather than an EXPECT, because the next line dereferences the code and must not
    // run without one.
    ASSERT_TRUE(phone.code());
    EXPECT_EQ(*phone.code(), shown);
    EXPECT_EQ(phone.secrets()->transcript, mac.secrets()->transcript);
    EXPECT_EQ(phone.secrets()->psk, mac.secrets()->psk);
    EXPECT_EQ(phone.secrets()->confirmKey, mac.secrets()->confirmKey);
    EXPECT_EQ(phone.secrets()->psk.size(), 32u);
    // The key handed to the application and the key behind the confirmation MACs are derived
    // separately, so the MACs sent over the wire are not made with the psk.
    EXPECT_NE(phone.secrets()->psk, phone.secrets()->confirmKey);

    const auto confirm = overTheWire(phone.confirm(std::string(shown.digits())));
    const auto confirmation = mac.handleConfirm(confirm);
    const PairingResult phoneResult = phone.finish(overTheWire(confirmation.reply));

    // Each result names the other end: the phone gets the helper's ID and name, the helper gets
    // the phone's.
    EXPECT_EQ(phoneResult.peerID, "helper-1");
    EXPECT_EQ(phoneResult.peerName, "Studio Mac");
    EXPECT_EQ(confirmation.result.peerID, "7E1F3D2A-0000-4000-8000-000000000001");
    EXPECT_EQ(confirmation.result.peerName, "Anna's iPhone");
    EXPECT_EQ(phoneResult.key, confirmation.result.key);
    EXPECT_EQ(phoneResult.key, mac.secrets()->psk);
}

// The engines in each pair have identical IDs and names, so any difference in key or nonce must
// come from fresh random values.
TEST(PairingProtocol, EveryEngineDrawsItsOwnKeyAndNonce) {
    PairingInitiator a("d", "n"), b("d", "n");
    EXPECT_NE(a.publicKey(), b.publicKey());
    EXPECT_NE(a.nonce(), b.nonce());
    EXPECT_EQ(a.nonce().size(), 32u);
    PairingResponder c("h", "n"), d("h", "n");
    EXPECT_NE(c.publicKey(), d.publicKey());
    EXPECT_NE(c.nonce(), d.nonce());
    // start() only reads: the commitment stays the same.
    EXPECT_EQ(a.start(), a.start());
}

TEST(PairingProtocol, RepeatedConfirmGetsTheSameAnswer) {
    auto phone = test::goldenInitiator();
    auto mac = test::goldenResponder();
    mac.handleReveal(phone.handle(mac.handleStart(phone.start())));
    const auto confirm = phone.confirm("239234");
    const auto first = mac.handleConfirm(confirm);
    // Unlike a second start or a second reveal, a repeated confirm is not out of order. The same
    // message gets the same reply and result, so a resend does no harm.
    const auto second = mac.handleConfirm(confirm);
    EXPECT_EQ(first.reply, second.reply);
    EXPECT_EQ(first.result, second.result);
}

// --- Failures --------------------------------------------------------------

// Engines at each stage, built from the golden inputs so that the code is
// known ("239234").
struct Stage {
    // Members are initialised in the order of declaration, and start is built by calling phone, so
    // phone has to stay above it.
    PairingInitiator phone = test::goldenInitiator();
    PairingResponder mac = test::goldenResponder();
    PairingMessage start = phone.start();
    // Each of these stays empty until the stage that produces it has run; dereferencing one
    // earlier is undefined behaviour.
    std::optional<PairingMessage> offer, reveal, confirm;

    // Every stage runs the ones before it and returns the object for chaining, as in
    // s.started().mac. Call just one stage method per Stage: a second one would send the start
    // again and throw outOfOrder.
    Stage& started() {
        offer = mac.handleStart(start);
        return *this;
    }
    // At this point the phone has its secrets and code, while the helper has not yet seen the
    // reveal and has none.
    Stage& offered() {
        started();
        reveal = phone.handle(*offer);
        return *this;
    }
    Stage& revealed() {
        offered();
        mac.handleReveal(*reveal);
        return *this;
    }
    // The phone has made its confirm message, but the helper has not handled it, so a test can
    // alter it or deliver it as is.
    Stage& confirmed() {
        revealed();
        confirm = phone.confirm("239234");
        return *this;
    }
};

PairingMessage revealOf(Bytes key, Bytes nonce) { return {PairingMessage::reveal{std::move(key), std::move(nonce)}}; }

// Takes its argument by value, so the caller's bytes stay as they were. One bit is the smallest
// possible change, and at() throws on an index outside the bytes.
Bytes flipped(Bytes b, std::size_t i) {
    b.at(i) ^= 0x01;
    return b;
}

// Takes plain text instead of the enum, so that reasons outside the enum, such as "DECLINED", can
// be sent too.
PairingMessage rejectedWith(const char* reason) { return {PairingMessage::rejected{reason}}; }

struct FailureCase {
    const char* name;
    // Gets a fresh Stage, brings it to the point it needs and then makes the call that should
    // throw.
    std::function<void(Stage&)> step;
    PairingError expected;
};

// Names the row in test output instead of dumping its bytes.
inline void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PairingFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(PairingFailures, StepThrows) {
    Stage stage;
    // The Stage is built outside the lambda and is new for each row, so no row sees the state
    // another one left.
    auto error = pairingErrorOf([&] { GetParam().step(stage); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, GetParam().expected) << error->what();
}

const PairingError outOfOrder{K::outOfOrder};

// A message of the wrong kind or at the wrong time is outOfOrder, while a failed check has its own
// kind. On the phone, handle() turns a rejection into an error with its reason even before an
// offer. finish() checks its place in the order first, so the same rejection is outOfOrder before
// an offer and passes its reason on afterwards.
INSTANTIATE_TEST_SUITE_P(
    Steps, PairingFailures,
    testing::Values(
        // The helper's order of steps.
        FailureCase{"secondStart", [](Stage& s) { s.started().mac.handleStart(s.start); }, outOfOrder},
        FailureCase{"revealBeforeStart", [](Stage& s) { s.mac.handleReveal(s.phone.start()); }, outOfOrder},
        FailureCase{"offerGivenToHandleReveal", [](Stage& s) { s.started().mac.handleReveal(*s.offer); }, outOfOrder},
        FailureCase{"startGivenToHandleReveal", [](Stage& s) { s.started().mac.handleReveal(s.start); }, outOfOrder},
        FailureCase{"secondReveal", [](Stage& s) { s.revealed().mac.handleReveal(*s.reveal); }, outOfOrder},
        FailureCase{"confirmBeforeReveal",
                    [](Stage& s) { s.started().mac.handleConfirm({PairingMessage::confirm{Bytes(32, 1)}}); },
                    outOfOrder},
        FailureCase{"revealGivenToHandleConfirm", [](Stage& s) { s.revealed().mac.handleConfirm(*s.reveal); },
                    outOfOrder},
        FailureCase{"nonStartGivenToHandleStart", [](Stage& s) { s.mac.handleStart(rejectedWith("busy")); },
                    outOfOrder},
        // The helper's checks.
        FailureCase{"revealedKeyDiffersInOneByte",
                    [](Stage& s) {
                        // The nonce is right and only the last byte of the key is off by one bit.
                        // The hash over key and nonce then no longer equals the commitment from
                        // the start message, and this is noticed before the key is used.
                        s.started().mac.handleReveal(revealOf(flipped(s.phone.publicKey(), 31), s.phone.nonce()));
                    },
                    PairingError(K::commitmentMismatch)},
        FailureCase{"revealedNonceDiffersInOneByte",
                    [](Stage& s) {
                        s.started().mac.handleReveal(revealOf(s.phone.publicKey(), flipped(s.phone.nonce(), 0)));
                    },
                    PairingError(K::commitmentMismatch)},
        FailureCase{"confirmWithWrongMac",
                    [](Stage& s) {
                        s.confirmed();
                        // Copies the message body, so the confirm kept in the Stage stays valid
                        // while the copy is altered.
                        auto c = *s.confirm->get<PairingMessage::confirm>();
                        c.mac = flipped(c.mac, 7);
                        s.mac.handleConfirm({c});
                    },
                    PairingError(K::badConfirmation)},
        FailureCase{"confirmReflectingTheHelpersRole",
                    [](Stage& s) {
                        s.revealed();
                        // This MAC is made with the right key over the right transcript, but for
                        // the helper's role. The helper expects the device's role tag, and without
                        // that distinction a MAC of its own kind could be played back to it.
                        s.mac.handleConfirm({PairingMessage::confirm{s.phone.secrets()->mac(pairing::macRoleTag)}});
                    },
                    PairingError(K::badConfirmation)},
        FailureCase{"confirmWithShortMac",
                    [](Stage& s) {
                        s.confirmed();
                        auto c = *s.confirm->get<PairingMessage::confirm>();
                        // The remaining 31 bytes are all correct, so this fails only if the length
                        // is part of the comparison.
                        c.mac.pop_back();
                        s.mac.handleConfirm({c});
                    },
                    PairingError(K::badConfirmation)},
        // The phone's order of steps.
        FailureCase{"offerAnsweredWithAccepted",
                    [](Stage& s) { s.phone.handle({PairingMessage::accepted{Bytes(32, 1)}}); }, outOfOrder},
        FailureCase{"offerAnsweredWithRejected", [](Stage& s) { s.phone.handle(rejectedWith("tooManyAttempts")); },
                    PairingError::rejected("tooManyAttempts")},
        FailureCase{"secondOffer", [](Stage& s) { s.offered().phone.handle(*s.offer); }, outOfOrder},
        FailureCase{"confirmBeforeOffer", [](Stage& s) { s.phone.confirm("239234"); }, outOfOrder},
        FailureCase{"finishBeforeOffer", [](Stage& s) { s.phone.finish(rejectedWith("busy")); }, outOfOrder},
        FailureCase{"finishWithRejectedAfterOffer", [](Stage& s) { s.offered().phone.finish(rejectedWith("busy")); },
                    PairingError::rejected("busy")},
        FailureCase{"finishWithUnknownReason", [](Stage& s) { s.offered().phone.finish(rejectedWith("DECLINED")); },
                    PairingError::rejected("DECLINED")},
        FailureCase{"finishWithOffer", [](Stage& s) { s.offered().phone.finish(*s.offer); }, outOfOrder},
        // The phone's checks.
        FailureCase{"offerWithShortKey",
                    [](Stage& s) {
                        s.started();
                        auto o = *s.offer->get<PairingMessage::offer>();
                        // The offer carries the helper's key openly, with no commitment to compare
                        // it to, so a 31-byte key is reported as badKey straight away.
                        o.publicKey.pop_back();
                        s.phone.handle({o});
                    },
                    PairingError(K::badKey)},
        FailureCase{"acceptedWithWrongMac",
                    [](Stage& s) {
                        s.confirmed();
                        // The helper must accept the genuine confirm first to give a reply. The
                        // body is copied out within this statement because the confirmation it
                        // belongs to is a temporary that ends with it.
                        auto a = *s.mac.handleConfirm(*s.confirm).reply.get<PairingMessage::accepted>();
                        a.mac = flipped(a.mac, 0);
                        s.phone.finish({a});
                    },
                    PairingError(K::badConfirmation)},
        FailureCase{"acceptedEchoingThePhonesConfirm",
                    [](Stage& s) {
                        s.confirmed();
                        // The mirror image of the reflected confirm: the phone gets its own MAC
                        // back, made for the device's role, where it expects the helper's.
                        s.phone.finish({PairingMessage::accepted{s.confirm->get<PairingMessage::confirm>()->mac}});
                    },
                    PairingError(K::badConfirmation)}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(PairingProtocol, ShortKeyMatchingItsCommitmentIsBadKey) {
    // The commitment is checked first; only then is the key read.
    const Bytes key(31, 0x42);
    const Bytes nonce = pairing::randomNonce();
    // The commitment is the hash of the key followed by the nonce, in that order. It is built here
    // by hand so that it matches the short key; otherwise the helper would stop at
    // commitmentMismatch and never look at the length.
    Bytes committed = key;
    committed.insert(committed.end(), nonce.begin(), nonce.end());
    PairingResponder mac("h", "Studio Mac");
    mac.handleStart({PairingMessage::start{"d", "n", pairing::sha256(committed)}});

    auto error = pairingErrorOf([&] { mac.handleReveal(revealOf(key, nonce)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, PairingError(K::badKey));
    EXPECT_FALSE(mac.secrets());
}

// The commitment again matches, so the zero key gets as far as the key agreement, and the error is
// CryptoError instead of PairingError. Callers of handle() and handleReveal() have to expect both
// types.
TEST(PairingProtocol, AllZeroKeyFailsInTheLibraryAndChangesNothing) {
    const Bytes zero(32, 0);
    const Bytes nonce = pairing::randomNonce();
    Bytes committed = zero;
    committed.insert(committed.end(), nonce.begin(), nonce.end());

    PairingResponder mac("h", "Studio Mac");
    mac.handleStart({PairingMessage::start{"d", "n", pairing::sha256(committed)}});
    EXPECT_THROW(mac.handleReveal(revealOf(zero, nonce)), CryptoError);
    EXPECT_FALSE(mac.secrets());
    // What the start message brought is still there; only the failed reveal left no trace.
    EXPECT_TRUE(mac.device());

    PairingInitiator phone("d", "n");
    EXPECT_THROW(phone.handle({PairingMessage::offer{"h", "Studio Mac", zero, nonce}}), CryptoError);
    // The helper's identity, the secrets and the code must be stored only after the derivation has
    // succeeded. Storing the name first would leave a phone that knows a helper but has no key.
    EXPECT_FALSE(phone.helper());
    EXPECT_FALSE(phone.secrets());
    EXPECT_FALSE(phone.code());
}

TEST(PairingProtocol, FailedRevealLeavesTheResponderReadyForTheRightOne) {
    Stage s;
    s.offered();
    // A wrong reveal must neither use up the commitment nor advance the state, as the genuine one
    // has to succeed right after it on the same engine.
    EXPECT_THROW(s.mac.handleReveal(revealOf(s.phone.publicKey(), flipped(s.phone.nonce(), 3))), PairingError);
    EXPECT_FALSE(s.mac.secrets());
    EXPECT_EQ(s.mac.handleReveal(*s.reveal).digits(), "239234");
}

TEST(PairingProtocol, SecondOfferKeepsTheFirstSecrets) {
    Stage s;
    s.offered();
    const PairingCode before = *s.phone.code();
    auto other = *s.offer->get<PairingMessage::offer>();
    // A different nonce would lead to a different transcript and so to different secrets. Together
    // with the changed name, this shows if the refused offer replaced any of the first one's data.
    other.nonce = flipped(other.nonce, 0);
    other.helperName = "Elsewhere";
    EXPECT_THROW(s.phone.handle({other}), PairingError);
    EXPECT_EQ(*s.phone.code(), before);
    EXPECT_EQ(s.phone.helper()->name, "Studio Mac");
}

TEST(PairingProtocol, FailedConfirmStepsChangeNothing) {
    Stage s;
    s.confirmed();
    // The phone has already confirmed once and is asked again with a wrong code, then the helper
    // gets a wrong MAC. Neither failure may disturb the state, so both ends can still finish with
    // the same key.
    EXPECT_THROW(s.phone.confirm("000000"), PairingError);
    EXPECT_THROW(s.mac.handleConfirm({PairingMessage::confirm{Bytes(32, 0)}}), PairingError);
    // The right answers still go through afterwards.
    EXPECT_EQ(s.phone.confirm("239234"), *s.confirm);
    EXPECT_EQ(s.phone.finish(s.mac.handleConfirm(*s.confirm).reply).key, s.mac.secrets()->psk);
}

// --- The typed code -------------------------------------------------------

struct TypedCase {
    const char* name;
    const char* typed;
    bool accepted;
};

// Names the row in test output instead of dumping its bytes.
inline void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.name; }

class TypedCode : public testing::TestWithParam<TypedCase> {};

// Each row starts from a phone that holds its code but has not confirmed. An accepted text must
// give exactly the MAC for the device's role, however the digits were spaced; a refused one must
// give wrongCode.
TEST_P(TypedCode, OnlyTheSixDigitsCount) {
    Stage s;
    s.offered();  // code "239234"
    if (GetParam().accepted) {
        EXPECT_EQ(s.phone.confirm(GetParam().typed), (PairingMessage{PairingMessage::confirm{
                                                          s.phone.secrets()->mac(pairing::deviceRoleTag)}}));
    } else {
        auto error = pairingErrorOf([&] { s.phone.confirm(GetParam().typed); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, PairingError(K::wrongCode));
    }
}

// Characters that are not numeric are dropped, and what is left must equal the code exactly.
// "code: 239x234" passes. Full-width and Arabic-Indic digits count as numeric, so they are kept
// and then differ from the ASCII digits, and a trailing one-half sign stays as a seventh
// character. The literals are split after a hex escape because the digits that follow would
// otherwise be read as part of it.
INSTANTIATE_TEST_SUITE_P(
    Texts, TypedCode,
    testing::Values(TypedCase{"plain", "239234", true},
                    TypedCase{"blankBetweenGroups", "239 234", true},
                    TypedCase{"dashBetweenGroups", "239-234", true},
                    TypedCase{"blanksAroundAndNewline", "  239 234\n", true},
                    TypedCase{"lettersDropped", "code: 239x234", true},
                    TypedCase{"fiveDigits", "23923", false},
                    TypedCase{"sevenDigits", "2392340", false},
                    TypedCase{"wrongDigit", "239 235", false},
                    TypedCase{"empty", "", false},
                    TypedCase{"fullWidthDigits", "\xef\xbc\x92\xef\xbc\x93\xef\xbc\x99\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94",
                              false},
                    TypedCase{"arabicIndicDigits", "\xd9\xa2\xd9\xa3\xd9\xa9\xd9\xa2\xd9\xa3\xd9\xa4", false},
                    // A digit with a combining mark is one character, kept whole.
                    TypedCase{"digitWithCombiningMark", "2\xcc\x81" "39234", false},
                    TypedCase{"vulgarFractionKept", "239234\xc2\xbd", false},
                    TypedCase{"invalidUtf8Dropped", "239\xff" "234", true}),
    [](const testing::TestParamInfo<TypedCase>& info) { return std::string(info.param.name); });

// The filter works on whole characters, not bytes, and does not convert what it keeps: a
// full-width one stays full-width, and a digit keeps its combining mark. The later comparison with
// the code is what refuses them.
TEST(PairingProtocol, NumericCharactersKeepsWholeNumericCharacters) {
    EXPECT_EQ(numericCharacters("a1 b2-3\t"), "123");
    EXPECT_EQ(numericCharacters("\xef\xbc\x91" "2"), "\xef\xbc\x91" "2");  // full-width one stays
    EXPECT_EQ(numericCharacters("\xe2\x85\xab"), "\xe2\x85\xab");          // Roman numeral twelve
    EXPECT_EQ(numericCharacters("1\xcc\x81"), "1\xcc\x81");                // with its combining mark
}

TEST(PairingProtocol, CodeBelowOneHundredThousandMustBeTypedWithLeadingZero) {
    // Find a helper nonce whose code starts with 0; the search is fixed, so
    // the same nonce is found on every run.
    for (int i = 0; i < 1000; ++i) {
        // The counter goes into the first two bytes, low byte first, so i = 300 gives 2c 01. Every
        // pass therefore has a different nonce, and with it a new transcript and code.
        Bytes nonce = test::goldenHelperNonce();
        nonce[0] = static_cast<std::uint8_t>(i);
        nonce[1] = static_cast<std::uint8_t>(i >> 8);
        // Both engines are built anew on each pass, since an engine that has been through a start
        // or an offer refuses another.
        auto phone = test::goldenInitiator();
        auto mac = test::goldenResponder(nonce);
        const PairingCode shown = mac.handleReveal(phone.handle(mac.handleStart(phone.start())));
        if (shown.digits()[0] != '0')
            continue;
        const std::string digits(shown.digits());
        EXPECT_EQ(digits.size(), 6u);
        // Without its zero the code has five digits. It must be refused, not padded back to six,
        // even though the number is the same.
        auto error = pairingErrorOf([&] { phone.confirm(digits.substr(1)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, PairingError(K::wrongCode));
        // The same phone then accepts the full code, typed in two groups of three, so the refused
        // attempt did not block it.
        const auto confirm = phone.confirm(digits.substr(0, 3) + " " + digits.substr(3));
        EXPECT_NO_THROW(mac.handleConfirm(confirm));
        return;
    }
    // Reached only when no pass returned. About one code in ten starts with 0, so a thousand
    // nonces without one would point to a fault in how the code is made.
    FAIL() << "no code with a leading zero in 1000 nonces";
}

} // namespace
} // namespace brevanto
