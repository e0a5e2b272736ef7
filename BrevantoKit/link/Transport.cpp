/*
 * Converts TLS variants to and from their text names, fills in the parameters for TLS or plain
 * TCP, and words a connection's TLS and path for people to read. Parsing compares against the
 * names the forward conversion gives, so the two directions cannot drift apart. The overloads
 * taking a connection only fetch its metadata or path; those taking an optional do the formatting
 * and handle a missing value.
 */
#include "link/Transport.h"

#include <cstdio>

#include "link/Connection.h"

namespace brevanto {

std::string_view rawValue(TLSVariant variant) {
    switch (variant) {
        case TLSVariant::tls13: return "tls13";
        case TLSVariant::tls12EcdhePsk: return "tls12EcdhePsk";
        case TLSVariant::tls12Psk: return "tls12Psk";
    }
    // Only a value cast from outside the enumerators gets here.
    return "";
}

std::optional<TLSVariant> tlsVariantFromRawValue(std::string_view text) {
    for (TLSVariant v : kAllTLSVariants) {
        if (rawValue(v) == text) return v;
    }
    return std::nullopt;
}

std::string_view caseName(InterfaceType type) {
    switch (type) {
        case InterfaceType::wifi: return "wifi";
        case InterfaceType::cellular: return "cellular";
        case InterfaceType::wiredEthernet: return "wiredEthernet";
        case InterfaceType::loopback: return "loopback";
        case InterfaceType::other: return "other";
    }
    return "other";
}

namespace Transport {

TransportParameters parameters(std::vector<PresharedKey> keys, TLSVariant variant, bool peerToPeer) {
    TransportParameters p;
    p.tls = variant;
    p.keys = std::move(keys);
    p.includePeerToPeer = peerToPeer;
    return p;
}

TransportParameters plainParameters(bool peerToPeer) {
    // tls stays unset, which is what marks the connection as plain TCP.
    TransportParameters p;
    p.includePeerToPeer = peerToPeer;
    return p;
}

std::string describeTLS(const std::optional<TLSMetadata>& tls) {
    if (!tls) return "no TLS";
    std::string text;
    if (tls->version == 0x0304) {
        text = "TLS 1.3";
    } else if (tls->version == 0x0303) {
        text = "TLS 1.2";
    } else {
        // Fits any 16-bit version: "TLS 0x" and four digits take 10 characters, plus the NUL.
        char buf[16];
        std::snprintf(buf, sizeof buf, "TLS 0x%x", unsigned(tls->version));
        text = buf;
    }
    char suite[24];
    // Not zero-padded: 0x1301 prints as 0x1301, but 0x00A8 as 0xA8.
    std::snprintf(suite, sizeof suite, ", suite 0x%X", unsigned(tls->suite));
    return text + suite;
}

std::string describeTLS(const Connection& connection) { return describeTLS(connection.tlsMetadata()); }

std::string describePath(const std::optional<NetworkPath>& path) {
    if (!path) return "unknown";
    std::string interfaces;
    for (const auto& i : path->interfaces) {
        if (!interfaces.empty()) interfaces += ",";
        interfaces += i.name + "(" + std::string(caseName(i.type)) + ")";
    }
    std::string endpoints;
    if (path->localEndpoint) endpoints = "local " + *path->localEndpoint;
    if (path->remoteEndpoint) {
        if (!endpoints.empty()) endpoints += " ";
        endpoints += "remote " + *path->remoteEndpoint;
    }
    // The space stays when either side is empty: without interfaces the text starts with it.
    return interfaces + " " + endpoints;
}

std::string describePath(const Connection& connection) { return describePath(connection.currentPath()); }

}  // namespace Transport

}  // namespace brevanto
