#pragma once

// A plain TCP socket on loopback that sends what the test says and nothing else. It may
// take its source address from anywhere in 127.0.0.0/8, so that a test can play several
// hosts; its socket can be made before it connects, so that connecting needs no new
// descriptor.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/LinkError.h"
#include "link/SymmetricKey.h"

namespace brevanto::test {

class RawPeer {
public:
    // A socket bound to `source` (port chosen by the system), not yet connected.
    explicit RawPeer(const std::string& source = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    }
    // Connected to 127.0.0.1:`port` from `source`.
    RawPeer(std::uint16_t port, const std::string& source = "127.0.0.1") : RawPeer(source) { connect(port); }
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void connect(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        EXPECT_TRUE(connected_) << std::strerror(errno);
    }

    void send(const Bytes& bytes) {
        if (closedByPeer()) return;
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // True once the server has closed its end (end of stream or reset); never waits.
    bool closedByPeer() {
        if (closed_) return true;
        std::uint8_t buffer[512];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;  // whatever the server said before closing
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
            return closed_;
        }
    }

    int fd() const { return fd_; }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
};

using RawPeers = std::vector<std::unique_ptr<RawPeer>>;

inline RawPeers flood(std::uint16_t port, int count, const std::string& source = "127.0.0.1") {
    RawPeers peers;
    for (int i = 0; i < count; ++i) peers.push_back(std::make_unique<RawPeer>(port, source));
    return peers;
}

inline int countClosed(RawPeers& peers) {
    int n = 0;
    for (auto& p : peers) n += p->closedByPeer() ? 1 : 0;
    return n;
}

inline bool allClosed(RawPeers& peers) { return countClosed(peers) == static_cast<int>(peers.size()); }

inline Bytes header(std::uint32_t length) {
    return Bytes{std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length)};
}

}  // namespace brevanto::test
