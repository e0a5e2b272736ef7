// The JSON form of pairing messages.

#include "PairingTestSupport.h"

#include "link/PairingMessage.h"

#include <gtest/gtest.h>

#include <string>

namespace brevanto {
namespace {

using M = PairingMessage;

TEST(PairingMessageJson, EveryCaseRoundTrips) {
    const Bytes k = test::sequence(0, 32), n = test::sequence(0xf0, 16);
    // The device name holds a quote, an apostrophe and a slash, so escaping has to survive the
    // round trip as well as the byte fields.
    const M messages[] = {
        {M::start{"3F2504E0-4F89-11D3", "Anna's \"iPhone\" / 15", k}},
        {M::offer{"helper-1", "Studio Mac", k, n}},
        {M::reveal{k, n}},
        {M::confirm{k}},
        {M::accepted{n}},
        {M::rejected{"busy"}},
        {M::reveal{{}, {}}},  // lengths are not the message's business
    };
    for (const M& m : messages) {
        const std::string text = m.encode();
        EXPECT_EQ(PairingMessage::decode(text), m) << text;
    }
}

// These compare whole strings, so they pin the member order, the absence of blanks, the escaping
// of "/" as "\/" and padded standard base64. For example, the bytes ff fe encode to "//4=" and
// appear in the text as "\/\/4=".
TEST(PairingMessageJson, GoldenTexts) {
    EXPECT_EQ((M{M::start{"d/1", "n", test::hex("000102")}}.encode()),
              R"({"start":{"deviceID":"d\/1","deviceName":"n","commitment":"AAEC"}})");
    EXPECT_EQ((M{M::offer{"h", "Mac", test::hex("ff"), test::hex("fffe")}}.encode()),
              R"({"offer":{"helperID":"h","helperName":"Mac","publicKey":"\/w==","nonce":"\/\/4="}})");
    EXPECT_EQ(PairingMessage::rejectedWith(PairingRejection::busy).encode(), R"({"rejected":{"reason":"busy"}})");

    const std::string accepted = M{M::accepted{Bytes(32, 0xab)}}.encode();
    const std::string prefix = R"({"accepted":{"mac":")", suffix = R"("}})";
    // 32 bytes are ten groups of three and two left over, so base64 needs eleven groups of four,
    // 44 characters. The last group carries two bytes and ends in a single "=", at index 43.
    ASSERT_EQ(accepted.size(), prefix.size() + 44 + suffix.size()) << accepted;
    EXPECT_EQ(accepted.substr(0, prefix.size()), prefix);
    EXPECT_EQ(accepted.substr(prefix.size() + 44), suffix);
    EXPECT_EQ(accepted[prefix.size() + 43], '=');
}

struct DecodeCase {
    const char* name;
    const char* json;
    const char* caseName;  // nullptr: decoding fails
    // The default lets a row leave the text out, in which case the decoder may word its error
    // freely.
    const char* error = nullptr;  // the error text, where it is fixed
};

// Names the row in test output instead of dumping its bytes.
inline void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class PairingMessageDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(PairingMessageDecode, Reads) {
    const DecodeCase& c = GetParam();
    if (c.caseName != nullptr) {
        auto m = PairingMessage::tryDecode(c.json);
        ASSERT_TRUE(m) << c.json;
        EXPECT_EQ(m->caseName(), c.caseName);
        return;
    }
    // A failing row goes through both entry points: tryDecode must come back empty and decode must
    // throw DecodeError. An exception of another type is not caught here and fails the test.
    EXPECT_FALSE(PairingMessage::tryDecode(c.json));
    try {
        (void)PairingMessage::decode(c.json);
        FAIL() << "decoded: " << c.json;
    } catch (const codec::DecodeError& e) {
        // Rows with a fixed text must also report typeMismatch. In the table these are the ones
        // where the number of known case names is not one.
        if (c.error != nullptr) {
            EXPECT_EQ(e.text, c.error);
            EXPECT_EQ(e.kind, codec::DecodeError::Kind::typeMismatch);
        }
    }
}

// Only known case names are counted, so the same text covers none, as in {"hello":{}}, and two, as
// in start beside reveal.
constexpr const char* keys = "Invalid number of keys found, expected one.";
// These are macros because the rows build their JSON by joining adjacent string literals, which
// works with literals but not with constexpr pointers.
#define START R"("start":{"deviceID":"d","deviceName":"n","commitment":"AAEC"})"
#define REVEAL R"("reveal":{"publicKey":"AAEC","nonce":"AAEC"})"

// Unknown members are ignored at both levels and member order is free, but a known member that is
// missing, null or of the wrong type fails. Case names are case-sensitive. Base64 must use the
// standard alphabet with padding, so "QQ" and "_-8=" fail where "QQ==" passes. Any text is
// accepted as a rejection reason, whether or not it is a known one.
INSTANTIATE_TEST_SUITE_P(
    Table, PairingMessageDecode,
    testing::Values(
        DecodeCase{"start", "{" START "}", "start"},
        DecodeCase{"startAndReveal", "{" START "," REVEAL "}", nullptr, keys},
        DecodeCase{"emptyObject", "{}", nullptr, keys},
        DecodeCase{"onlyHello", R"({"hello":{}})", nullptr, keys},
        DecodeCase{"caseNameInCapitals", R"({"Start":{"deviceID":"d","deviceName":"n","commitment":""}})", nullptr,
                   keys},
        DecodeCase{"startWithUnknownSibling", "{" START R"(,"hello":{"x":1}})", "start"},
        DecodeCase{"startWithoutCommitment", R"({"start":{"deviceID":"d","deviceName":"n"}})", nullptr},
        DecodeCase{"startWithNullCommitment", R"({"start":{"deviceID":"d","deviceName":"n","commitment":null}})",
                   nullptr},
        DecodeCase{"startWithExtraInnerMember",
                   R"({"start":{"extra":[1],"commitment":"","deviceName":"n","deviceID":"d"}})", "start"},
        DecodeCase{"deviceIDNotAString", R"({"start":{"deviceID":7,"deviceName":"n","commitment":""}})", nullptr},
        DecodeCase{"startNotAnObject", R"({"start":null})", nullptr},
        DecodeCase{"revealNonceNotBase64", R"({"reveal":{"publicKey":"AAEC","nonce":"not base64!"}})", nullptr},
        DecodeCase{"revealNonceUnpadded", R"({"reveal":{"publicKey":"AAEC","nonce":"QQ"}})", nullptr},
        DecodeCase{"revealNonceUrlAlphabet", R"({"reveal":{"publicKey":"AAEC","nonce":"_-8="}})", nullptr},
        DecodeCase{"revealNonceNumber", R"({"reveal":{"publicKey":"AAEC","nonce":12}})", nullptr},
        DecodeCase{"offer", R"({"offer":{"helperID":"h","helperName":"n","publicKey":"","nonce":"QQ=="}})", "offer"},
        DecodeCase{"offerWithoutNonce", R"({"offer":{"helperID":"h","helperName":"n","publicKey":""}})", nullptr},
        DecodeCase{"confirm", R"({"confirm":{"mac":"QUI="}})", "confirm"},
        DecodeCase{"acceptedWithoutMac", R"({"accepted":{}})", nullptr},
        DecodeCase{"rejectedDeclined", R"({"rejected":{"reason":"declined"}})", "rejected"},
        DecodeCase{"rejectedInCapitals", R"({"rejected":{"reason":"DECLINED"}})", "rejected"},
        DecodeCase{"rejectedReasonNotText", R"({"rejected":{"reason":1}})", nullptr},
        DecodeCase{"array", R"([{"confirm":{"mac":""}}])", nullptr},
        DecodeCase{"notJson", R"({"confirm":)", nullptr}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// The enum and its wire text must map to each other in both directions. The lookup neither folds
// case nor trims, so "busy " with a trailing blank is not busy.
TEST(PairingRejection, ReasonsMatchExactly) {
    const std::pair<const char*, PairingRejection> reasons[] = {{"declined", PairingRejection::declined},
                                                                {"tooManyAttempts", PairingRejection::tooManyAttempts},
                                                                {"expired", PairingRejection::expired},
                                                                {"busy", PairingRejection::busy},
                                                                {"failed", PairingRejection::failed}};
    for (const auto& [text, reason] : reasons) {
        EXPECT_EQ(rawValue(reason), text);
        EXPECT_EQ(pairingRejection(text), reason);
    }
    EXPECT_FALSE(pairingRejection("DECLINED"));
    EXPECT_FALSE(pairingRejection("busy "));
    EXPECT_FALSE(pairingRejection(""));

    const auto declined = PairingMessage::decode(R"({"rejected":{"reason":"declined"}})");
    EXPECT_EQ(declined.get<M::rejected>()->rejection(), PairingRejection::declined);
    // An unknown reason still decodes, and its text is kept as sent. Only rejection() comes back
    // empty, so a caller has to handle a rejection without a known enum value.
    const auto capitals = PairingMessage::decode(R"({"rejected":{"reason":"DECLINED"}})");
    EXPECT_EQ(capitals.get<M::rejected>()->reason, "DECLINED");
    EXPECT_FALSE(capitals.get<M::rejected>()->rejection());
}

} // namespace
} // namespace brevanto
