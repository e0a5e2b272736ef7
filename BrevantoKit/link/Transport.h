#pragma once

// Parameters of the two services (plain TCP for pairing, TLS with pre-shared keys
// for control) and the texts that describe an established connection in logs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/SymmetricKey.h"
#include "runtime/Clock.h"

namespace brevanto {

class Connection;

enum class TLSVariant { tls13, tls12EcdhePsk, tls12Psk };

// "tls13", "tls12EcdhePsk", "tls12Psk".
std::string_view rawValue(TLSVariant variant);
// Exact, case-sensitive match of the raw text; none otherwise.
std::optional<TLSVariant> tlsVariantFromRawValue(std::string_view text);
inline constexpr TLSVariant kAllTLSVariants[] = {TLSVariant::tls13, TLSVariant::tls12EcdhePsk, TLSVariant::tls12Psk};

// One phone's TLS identity (its device identifier) and the 256-bit key from pairing.
// OpenSSL carries identities as C strings of at most 256 bytes: a longer identity, or
// one holding a NUL, can never complete a handshake.
struct PresharedKey {
    std::string identity;
    SymmetricKey key;
};

// The TCP options of both services, set on every accepted and connected socket.
struct TCPOptions {
    bool noDelay = true;
    bool enableKeepalive = true;
    int keepaliveIdle = 5;      // seconds
    int keepaliveInterval = 2;  // seconds
    int keepaliveCount = 3;
    // Outbound: the deadline for connecting and the TLS handshake. Inbound: the
    // deadline for the TLS handshake, counted from start(). Measured on the clock
    // of the executor the connection runs on.
    Duration connectionTimeout = std::chrono::seconds(5);
    // The most bytes a connection holds waiting to be sent. A peer that reads so slowly that
    // more pile up fails its connection, rather than make this process hold whatever is
    // sent to it. Well above the largest frame either end accepts (16 MiB).
    std::size_t sendQueueLimit = 32 * 1024 * 1024;
    // The same over all the connections of one peer (by the key identity its handshake
    // proved), and over all connections of the process: when either is passed, the
    // connection with the most waiting fails. Many connections that do not read thus cost
    // no more than a few that do not.
    std::size_t sendQueuePeerLimit = 64 * 1024 * 1024;
    std::size_t sendQueueTotalLimit = 128 * 1024 * 1024;
};

struct TransportParameters {
    // None: plain TCP.
    std::optional<TLSVariant> tls;
    // Listeners: every key the peer may name. Outbound connections: exactly one.
    std::vector<PresharedKey> keys;
    TCPOptions tcp;
    // Kept for the record; Linux has no peer-to-peer links.
    bool includePeerToPeer = false;
    // Listeners: the one address to listen on; empty means every address. Tests use 127.0.0.1.
    std::string localAddress;
    // Listeners: the port to listen on; 0 lets the system choose one.
    std::uint16_t port = 0;
};

// The negotiated TLS of a connection.
struct TLSMetadata {
    std::uint16_t version = 0;  // 0x0303 for TLS 1.2, 0x0304 for TLS 1.3
    std::uint16_t suite = 0;    // IANA cipher suite number
};

enum class InterfaceType { wifi, cellular, wiredEthernet, loopback, other };
std::string_view caseName(InterfaceType type);

struct NetworkInterface {
    std::string name;
    InterfaceType type = InterfaceType::other;
};

// The network path of a connection: the interfaces that carry it and its endpoints.
struct NetworkPath {
    std::vector<NetworkInterface> interfaces;
    std::optional<std::string> localEndpoint;   // "127.0.0.1:5000" or "[::1]:5000"
    std::optional<std::string> remoteEndpoint;
};

namespace Transport {

// TLS over TCP with the given keys (in order), the variant's versions and suite, the TCP
// options. No certificate, no identity hint, no tickets, no session cache, no renegotiation.
TransportParameters parameters(std::vector<PresharedKey> keys, TLSVariant variant, bool peerToPeer);
// Plain TCP with the same TCP options.
TransportParameters plainParameters(bool peerToPeer);

// "no TLS"; else "TLS 1.3", "TLS 1.2" or "TLS 0x<hex>", then ", suite 0x<HEX>".
std::string describeTLS(const std::optional<TLSMetadata>& tls);
std::string describeTLS(const Connection& connection);
// "unknown" without a path; else "name(type),name(type)" then one space, then
// "local X" and "remote Y" joined by a space.
std::string describePath(const std::optional<NetworkPath>& path);
std::string describePath(const Connection& connection);

}  // namespace Transport

}  // namespace brevanto
