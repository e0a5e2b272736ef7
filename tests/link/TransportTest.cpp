// Texts of the transport: variants, errors, and how a connection is described in logs.

#include <gtest/gtest.h>

#include "link/FakeConnection.h"
#include "link/LinkError.h"
#include "link/Transport.h"

namespace brevanto {
namespace {

// Protocol versions 0x0303 and 0x0304 get a name, while other numbers, such as 0x0302, are printed
// in hex. The two hex forms differ: the version comes out in small letters (0xFEFD as 0xfefd), the
// suite in capitals (0xCCAC), and neither is padded, so suite 0x00A8 reads 0xA8.
TEST(Transport, DescribeTLS) {
    struct Case {
        std::optional<TLSMetadata> tls;
        const char* text;
    };
    const Case cases[] = {
        {std::nullopt, "no TLS"},
        {TLSMetadata{0x0303, 0xCCAC}, "TLS 1.2, suite 0xCCAC"},
        {TLSMetadata{0x0303, 0x00A8}, "TLS 1.2, suite 0xA8"},
        {TLSMetadata{0x0304, 0x1303}, "TLS 1.3, suite 0x1303"},
        {TLSMetadata{0x0302, 0xC02B}, "TLS 0x302, suite 0xC02B"},
        {TLSMetadata{0xFEFD, 0x0001}, "TLS 0xfefd, suite 0x1"},
    };
    for (const Case& c : cases) EXPECT_EQ(Transport::describeTLS(c.tls), c.text);
}

TEST(Transport, DescribePath) {
    struct Case {
        std::optional<NetworkPath> path;
        const char* text;
    };
    // A missing path and an empty one must stay distinct: std::nullopt gives the word unknown, a
    // path without interfaces or endpoints gives a single space. An absent endpoint drops its
    // label as well, and several interfaces are joined by a comma without a space.
    const Case cases[] = {
        {std::nullopt, "unknown"},
        {NetworkPath{}, " "},
        {NetworkPath{{{"wlan0", InterfaceType::wifi}}, "192.168.1.5:50123", "192.168.1.9:49152"},
         "wlan0(wifi) local 192.168.1.5:50123 remote 192.168.1.9:49152"},
        {NetworkPath{{{"lo", InterfaceType::loopback}}, "127.0.0.1:1", "127.0.0.1:2"},
         "lo(loopback) local 127.0.0.1:1 remote 127.0.0.1:2"},
        {NetworkPath{{{"en0", InterfaceType::wiredEthernet}, {"utun1", InterfaceType::other}},
                     std::nullopt, "[fe80::1]:80"},
         "en0(wiredEthernet),utun1(other) remote [fe80::1]:80"},
        {NetworkPath{{{"pdp_ip0", InterfaceType::cellular}}, "10.0.0.1:5", std::nullopt},
         "pdp_ip0(cellular) local 10.0.0.1:5"},
    };
    for (const Case& c : cases) EXPECT_EQ(Transport::describePath(c.path), c.text);
}

TEST(Transport, DescribesAConnection) {
    // The overloads that take a connection read its state at the time of the call, so the same
    // object gives the empty texts first and the full ones after the setters.
    auto connection = FakeConnection::create();
    EXPECT_EQ(Transport::describeTLS(*connection), "no TLS");
    EXPECT_EQ(Transport::describePath(*connection), "unknown");
    connection->setTLSMetadata(TLSMetadata{0x0303, 0xCCAC});
    connection->setPath(NetworkPath{{{"lo", InterfaceType::loopback}}, "127.0.0.1:1", "127.0.0.1:2"});
    EXPECT_EQ(Transport::describeTLS(*connection), "TLS 1.2, suite 0xCCAC");
    EXPECT_EQ(Transport::describePath(*connection), "lo(loopback) local 127.0.0.1:1 remote 127.0.0.1:2");
}

TEST(Transport, TLSVariantRawValues) {
    EXPECT_EQ(tlsVariantFromRawValue("tls13"), TLSVariant::tls13);
    EXPECT_EQ(tlsVariantFromRawValue("tls12EcdhePsk"), TLSVariant::tls12EcdhePsk);
    EXPECT_EQ(tlsVariantFromRawValue("tls12Psk"), TLSVariant::tls12Psk);
    // Raw values are matched exactly: different letter case, a trailing space or an empty string
    // yields no variant instead of a near match.
    for (const char* bad : {"TLS12PSK", "tls12psk", "Tls12Psk", "", "tls12Psk "}) {
        EXPECT_EQ(tlsVariantFromRawValue(bad), std::nullopt) << bad;
    }
    // The round trip ties both directions together, so a variant in kAllTLSVariants whose raw
    // value is not parsed back fails here.
    for (TLSVariant v : kAllTLSVariants) EXPECT_EQ(tlsVariantFromRawValue(rawValue(v)), v);
}

TEST(Transport, ParametersCarryTheVariantKeysAndTCPOptions) {
    const auto p = Transport::parameters({{"phone", SymmetricKey::random()}}, TLSVariant::tls12EcdhePsk, true);
    EXPECT_EQ(p.tls, TLSVariant::tls12EcdhePsk);
    ASSERT_EQ(p.keys.size(), 1u);
    EXPECT_EQ(p.keys[0].identity, "phone");
    EXPECT_TRUE(p.includePeerToPeer);
    const auto plain = Transport::plainParameters(false);
    EXPECT_FALSE(plain.tls);
    // Encrypted and plain parameters must carry the same TCP settings, so one loop checks both.
    for (const TCPOptions& o : {p.tcp, plain.tcp}) {
        EXPECT_TRUE(o.noDelay);
        EXPECT_TRUE(o.enableKeepalive);
        EXPECT_EQ(o.keepaliveIdle, 5);
        EXPECT_EQ(o.keepaliveInterval, 2);
        EXPECT_EQ(o.keepaliveCount, 3);
        EXPECT_EQ(o.connectionTimeout, std::chrono::seconds(5));
    }
}

TEST(LinkError, TextForms) {
    EXPECT_EQ(LinkError(ChannelError::cancelled).description(), "cancelled");
    EXPECT_EQ(LinkError(ChannelError::timeout).description(), "timeout");
    EXPECT_EQ(LinkError(ChannelError::closed).description(), "closed");
    EXPECT_EQ(LinkError::unexpected("bad length 0").description(), "unexpected(\"bad length 0\")");
    EXPECT_STREQ(LinkError::unexpected("bad length 0").what(), "unexpected(\"bad length 0\")");
    // The expected text is taken from the error code itself because the wording of system messages
    // differs between platforms.
    const auto refused = LinkError::network(std::make_error_code(std::errc::connection_refused));
    EXPECT_EQ(refused.description(), std::make_error_code(std::errc::connection_refused).message());
    EXPECT_EQ(describeError(std::nullopt), "none");
    // Equality covers the detail text as well as the kind of error.
    EXPECT_EQ(LinkError::unexpected("a"), LinkError::unexpected("a"));
    EXPECT_FALSE(LinkError::unexpected("a") == LinkError::unexpected("b"));
    EXPECT_FALSE(LinkError(ChannelError::closed) == refused);
}

}  // namespace
}  // namespace brevanto
