// Known-answer tests of the primitives, and the value types that hold secrets.

#include "PairingTestSupport.h"

#include "link/PairingCode.h"
#include "link/PairingConstants.h"
#include "link/PairingCrypto.h"
#include "link/PairingError.h"
#include "link/SymmetricKey.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace brevanto {
namespace {

using test::hex;
using test::toHex;

// Secrets must have no text form that could reach a log line.
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
// Streamable holds when "os << v" compiles, so an operator<< for either type, or an implicit
// conversion to something printable, stops the build here.
static_assert(!Streamable<SymmetricKey>);
static_assert(!Streamable<PairingCode>);

// Each side combines its own private key with the other's public key, and X25519 gives both the
// same result. The secret is therefore checked in both directions against one constant.
TEST(PairingCrypto, X25519MatchesRfc7748) {
    const auto alice = X25519KeyPair::fromPrivateKey(hex(test::goldenDevicePrivate));
    const auto bob = X25519KeyPair::fromPrivateKey(hex(test::goldenHelperPrivate));
    EXPECT_EQ(toHex(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(toHex(alice.sharedSecret(bob.publicKey()).bytes()), shared);
    EXPECT_EQ(toHex(bob.sharedSecret(alice.publicKey()).bytes()), shared);
}

TEST(PairingCrypto, HkdfMatchesRfc5869Case1) {
    const SymmetricKey ikm(Bytes(22, 0x0b));
    // The arguments are key, salt, info and output length. SHA-256 yields 32 bytes a round, so 42
    // bytes need a second expand round cut to 10 bytes, which also tests the chaining of rounds.
    const auto okm = pairing::hkdfSha256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(toHex(okm.bytes()),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(PairingCrypto, HmacMatchesRfc4231Case2) {
    const SymmetricKey key(pairing::asBytes("Jefe"));
    EXPECT_EQ(toHex(pairing::hmacSha256(key, pairing::asBytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(PairingCrypto, Sha256OfAbc) {
    EXPECT_EQ(toHex(pairing::sha256(pairing::asBytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PairingCrypto, PeerKeyThatIsNotThirtyTwoBytesIsBadKey) {
    const auto pair = X25519KeyPair::generate();
    // 31 and 33 sit on either side of the one valid length. The filler is nonzero, so it is the
    // length that gets the key refused, and the error is a PairingError rather than a CryptoError.
    for (std::size_t size : {0u, 31u, 33u}) {
        auto error = test::pairingErrorOf([&] { (void)pair.sharedSecret(Bytes(size, 9)); });
        ASSERT_TRUE(error) << size;
        EXPECT_EQ(error->kind(), PairingError::Kind::badKey) << size;
    }
}

// 32 zero bytes have the right length, so they reach the key agreement itself. X25519 with that
// key gives an all-zero result, which the library refuses, and the failure surfaces as CryptoError
// with this exact text.
TEST(PairingCrypto, AllZeroPeerKeyFailsWithTheLibrarysError) {
    const auto pair = X25519KeyPair::generate();
    try {
        (void)pair.sharedSecret(Bytes(32, 0));
        FAIL() << "an all-zero key gave a secret";
    } catch (const CryptoError& e) {
        EXPECT_STREQ(e.what(), "failed during derivation");
    }
}

TEST(PairingCrypto, FreshKeyPairsAndNoncesDiffer) {
    EXPECT_NE(X25519KeyPair::generate().publicKey(), X25519KeyPair::generate().publicKey());
    const Bytes a = pairing::randomNonce();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, pairing::randomNonce());
}

TEST(PairingCrypto, ConstantTimeEqualChecksLengthFirst) {
    EXPECT_TRUE(pairing::constantTimeEqual(hex("0102"), hex("0102")));
    EXPECT_FALSE(pairing::constantTimeEqual(hex("0102"), hex("0103")));
    // The longer input is the shorter one plus a zero byte. A comparison that stopped at the
    // shorter length, or padded with zeros, would call them equal.
    EXPECT_FALSE(pairing::constantTimeEqual(hex("0102"), hex("010200")));
    EXPECT_TRUE(pairing::constantTimeEqual(Bytes{}, Bytes{}));
}

TEST(SymmetricKey, CopiesCompareAndMovesEmpty) {
    SymmetricKey a = SymmetricKey::random();
    EXPECT_EQ(a.size(), 32u);
    SymmetricKey b = a;
    EXPECT_EQ(a, b);
    EXPECT_NE(a, SymmetricKey::random());
    // A key cut to its first 31 bytes is a different key: length counts in the comparison, not
    // just the shared prefix.
    EXPECT_NE(a, SymmetricKey(Bytes(a.bytes().begin(), a.bytes().begin() + 31)));

    SymmetricKey c = std::move(b);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): the moved-from key keeps nothing
    EXPECT_EQ(c, a);
    // Assignment replaces the length along with the bytes, so nothing of the earlier 32-byte key
    // shows in the copy.
    c = SymmetricKey(hex("00ff"));
    EXPECT_EQ(c.copyBytes(), hex("00ff"));
    // Going through a const reference selects copy assignment. An assignment that cleared its own
    // buffer before copying would lose the bytes here, since source and target are the same
    // object.
    const SymmetricKey& same = c;
    c = same;  // self-assignment keeps the bytes
    EXPECT_EQ(c.copyBytes(), hex("00ff"));
}

struct DigestCase {
    const char* digest;  // the first four bytes are what counts
    const char* code;
};

// Names the row in test output instead of dumping its bytes.
inline void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.digest; }

class PairingCodeFromDigest : public testing::TestWithParam<DigestCase> {};

TEST_P(PairingCodeFromDigest, IsTheFirstFourBytesModuloAMillionWithSixDigits) {
    Bytes digest = hex(GetParam().digest);
    // Bytes 4 to 31 are filled with a nonzero value, so a code that also took in later bytes of
    // the digest would come out different from the table.
    digest.resize(32, 0x5a);
    EXPECT_EQ(PairingCode::fromDigest(digest).digits(), GetParam().code);
}

// The four bytes are read as an unsigned big-endian number, reduced modulo 1000000 and padded with
// zeros to six digits. 00018699 is 99993 and becomes "099993". 12345678 read in the other byte
// order would be 2018915346 and give "915346", and ffffffff would turn negative in a signed 32-bit
// type.
INSTANTIATE_TEST_SUITE_P(Values, PairingCodeFromDigest,
                         testing::Values(DigestCase{"000f426a", "000042"},   // 1000042 is reduced
                                         DigestCase{"00000000", "000000"},
                                         DigestCase{"000f4240", "000000"},   // 1000000
                                         DigestCase{"000f423f", "999999"},
                                         DigestCase{"00018699", "099993"},
                                         DigestCase{"ffffffff", "967295"},   // 4294967295
                                         DigestCase{"12345678", "419896"})); // big-endian: 305419896

TEST(PairingCode, AcceptsOnlySixAsciiDigits) {
    EXPECT_EQ(PairingCode("012345").digits(), "012345");
    // 0x3039 is 12345, so the leading zero comes from padding. Both ways of building a code give
    // equal values, and four digest bytes are enough for fromDigest.
    EXPECT_EQ(PairingCode("012345"), PairingCode::fromDigest(hex("00003039")));
    // "12345a" and "12 345" have six characters, so a length check alone would let them in. The
    // constructor drops no blanks; that leniency belongs to the phone's confirm().
    for (const char* bad : {"", "12345", "1234567", "12345a", "12 345"})
        EXPECT_THROW(PairingCode{bad}, std::invalid_argument) << bad;
    // A default-constructed code means no code yet. It must stay distinct from "000000", which a
    // digest can really produce.
    EXPECT_TRUE(PairingCode().empty());
    EXPECT_NE(PairingCode(), PairingCode("000000"));
}

TEST(PairingError, TextsAndEquality) {
    using K = PairingError::Kind;
    // what() is the bare name of the kind, except for a rejection, which adds the peer's reason in
    // quotes.
    EXPECT_STREQ(PairingError(K::outOfOrder).what(), "outOfOrder");
    EXPECT_STREQ(PairingError(K::commitmentMismatch).what(), "commitmentMismatch");
    EXPECT_STREQ(PairingError(K::wrongCode).what(), "wrongCode");
    EXPECT_STREQ(PairingError(K::badConfirmation).what(), "badConfirmation");
    EXPECT_STREQ(PairingError(K::badKey).what(), "badKey");
    EXPECT_STREQ(PairingError::rejected("busy").what(), "rejected(\"busy\")");

    // Equality covers the kind and, for rejections, the exact reason text including case. The
    // protocol tests compare whole errors and depend on this.
    EXPECT_EQ(PairingError::rejected("busy"), PairingError::rejected("busy"));
    EXPECT_NE(PairingError::rejected("busy"), PairingError::rejected("Busy"));
    EXPECT_NE(PairingError(K::badKey), PairingError(K::wrongCode));
}

} // namespace
} // namespace brevanto
