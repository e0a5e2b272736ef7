// Our TLS connections against a raw OpenSSL peer over loopback that cuts, stalls and ends
// its byte stream where it likes: records split anywhere, an end inside a record, alerts,
// a reader too slow for a big frame, a handshake that stops half way.

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cstring>
#include <thread>

#include "LinkTestSupport.h"
#include "link/NetworkThread.h"

namespace brevanto {
namespace {

using namespace test;

const SymmetricKey& phoneKey() {
    static const SymmetricKey k = SymmetricKey::random();
    return k;
}

unsigned int pskCallback(SSL*, const char*, char* identity, unsigned int maxIdentity, unsigned char* psk,
                         unsigned int maxPsk) {
    const std::string name = "phone-a";
    const auto key = phoneKey().bytes();
    if (name.size() + 1 > maxIdentity || key.size() > maxPsk) return 0;
    std::memcpy(identity, name.c_str(), name.size() + 1);
    std::memcpy(psk, key.data(), key.size());
    return static_cast<unsigned int>(key.size());
}

// A blocking TLS 1.2 ECDHE-PSK client whose records go through memory, so that the test
// decides how the bytes reach the socket.
class RawPeer {
public:
    explicit RawPeer(std::uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx_, "ECDHE-PSK-CHACHA20-POLY1305");
        SSL_CTX_set_psk_client_callback(ctx_, pskCallback);
        ssl_ = SSL_new(ctx_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in_, -1);
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
    }
    ~RawPeer() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int fd() const { return fd_; }

    // The records OpenSSL produced so far, taken out of memory.
    Bytes takeOutput() {
        Bytes bytes(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
        if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
    bool sendOutput() {
        const Bytes bytes = takeOutput();
        return writeAll(fd_, bytes.data(), bytes.size());
    }
    // Reads what the socket has (waiting up to the test's limit); false at its end.
    bool feedInput() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return false;
        char buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        BIO_write(in_, buffer, static_cast<int>(n));
        return true;
    }

    bool handshake() {
        if (!connected_) return false;
        for (;;) {
            const int r = SSL_do_handshake(ssl_);
            if (!sendOutput()) return false;
            if (r == 1) return true;
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !feedInput()) return false;
        }
    }

    // One frame as one record, left in memory for takeOutput().
    void writeFrame(std::string_view payload) {
        const auto frame = MessageChannel::makeFrame(payload);
        SSL_write(ssl_, frame->data(), static_cast<int>(frame->size()));
    }

    // The next whole frame's payload, or nothing when the stream ends first.
    std::optional<std::string> readFrame() {
        while (true) {
            if (pending_.size() >= 4) {
                const std::size_t n = (std::size_t(pending_[0]) << 24) | (std::size_t(pending_[1]) << 16) |
                                      (std::size_t(pending_[2]) << 8) | std::size_t(pending_[3]);
                if (pending_.size() >= 4 + n) {
                    std::string payload(pending_.begin() + 4, pending_.begin() + std::ptrdiff_t(4 + n));
                    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(4 + n));
                    return payload;
                }
            }
            char buffer[16384];
            const int r = SSL_read(ssl_, buffer, sizeof buffer);
            if (r > 0) {
                pending_.insert(pending_.end(), buffer, buffer + r);
                continue;
            }
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !feedInput()) return std::nullopt;
        }
    }

    // A clean end: close_notify, no FIN.
    void writeCloseNotify() { SSL_shutdown(ssl_); }

private:
    int fd_ = -1;
    bool connected_ = false;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    Bytes pending_;
};

// Sends `bytes` in pieces of `piece` bytes, each its own system call.
bool sendInPieces(int fd, const Bytes& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!writeAll(fd, bytes.data() + at, std::min(piece, bytes.size() - at))) return false;
    }
    return true;
}

// An echoing TLS server whose channels run either on a serial queue or on the network
// thread itself (as the helper's control connections do).
struct EchoServer {
    explicit EchoServer(bool onNetworkThread, std::size_t sendQueueLimit = TCPOptions{}.sendQueueLimit)
        : queue(onNetworkThread ? NetworkThread::shared().executor() : ExecutorPtr(SerialQueue::create("test.server"))),
          listener(NetworkListener::createOnLoopback(parameters(sendQueueLimit))),
          state(std::make_shared<State>()) {
        listener->setNewConnectionHandler([state = state, queue = queue](ConnectionPtr connection) {
            auto channel = MessageChannel::create(std::move(connection), queue);
            channel->setClosesOnSetupFailure(true);
            auto events = std::make_shared<ChannelEvents>();
            std::weak_ptr<MessageChannel> weak = channel;
            channel->start(events->onSetup(), events->onData([weak](const Bytes& p) {
                if (auto c = weak.lock()) c->sendData(std::span<const std::uint8_t>(p));
            }),
                           events->onClose());
            std::lock_guard lock(state->mutex);
            state->channels.push_back(channel);
            state->events.push_back(events);
            state->changed.notify_all();
        });
        listener->start(queue);
    }
    ~EchoServer() {
        listener->cancel();
        std::lock_guard lock(state->mutex);
        for (auto& c : state->channels) c->close();
    }
    std::uint16_t port() const { return *listener->port(); }
    static TransportParameters parameters(std::size_t sendQueueLimit) {
        auto p = Transport::parameters({{"phone-a", phoneKey()}}, TLSVariant::tls12EcdhePsk, true);
        p.tcp.sendQueueLimit = sendQueueLimit;
        return p;
    }
    std::shared_ptr<ChannelEvents> waitForPeer() {
        std::unique_lock lock(state->mutex);
        if (!state->changed.wait_for(lock, kWait, [&] { return !state->events.empty(); })) return nullptr;
        return state->events.front();
    }

    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<MessageChannelPtr> channels;
        std::vector<std::shared_ptr<ChannelEvents>> events;
    };
    ExecutorPtr queue;
    ListenerPtr listener;
    std::shared_ptr<State> state;
};

class RawTLSPeer : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Queues, RawTLSPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnTheNetworkThread" : "OnASerialQueue"; });

TEST_P(RawTLSPeer, RecordsCutAnywhereArriveWhole) {
    EchoServer server(GetParam());
    // 1: every byte alone; 5: a record header's size; 13: cuts inside headers and bodies.
    for (std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(13), std::size_t(1 << 20)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        RawPeer peer(server.port());
        ASSERT_TRUE(peer.handshake());
        peer.writeFrame("{\"ping\":{}}");
        peer.writeFrame(std::string(20000, 'x'));  // two records
        peer.writeFrame("last");
        ASSERT_TRUE(sendInPieces(peer.fd(), peer.takeOutput(), piece));
        EXPECT_EQ(peer.readFrame(), "{\"ping\":{}}");
        EXPECT_EQ(peer.readFrame(), std::string(20000, 'x'));
        EXPECT_EQ(peer.readFrame(), "last");
    }
}

// A FIN inside a record: nothing of the record counts. Between frames that is an orderly
// end; inside a frame whose first record arrived, the channel reports `closed`.
TEST_P(RawTLSPeer, AnEndInsideARecordEndsTheChannelAsTheFramingSays) {
    struct Case {
        const char* name;
        bool insideFrame;
    };
    for (const Case& c : {Case{"between frames", false}, Case{"inside a frame", true}}) {
        SCOPED_TRACE(c.name);
        EchoServer server(GetParam());
        RawPeer peer(server.port());
        ASSERT_TRUE(peer.handshake());
        auto events = server.waitForPeer();
        ASSERT_TRUE(events);
        peer.writeFrame("whole");
        Bytes bytes = peer.takeOutput();
        peer.writeFrame(std::string(20000, 'y'));  // a 16 KiB record, then the rest
        const Bytes frame = peer.takeOutput();
        // The first record of the big frame is 5 + 16384 + 16 bytes; cut the stream inside
        // it (no plaintext of the frame), or inside the second one (part of the frame in).
        const std::size_t cut = c.insideFrame ? 5 + 16384 + 16 + 40 : 100;
        bytes.insert(bytes.end(), frame.begin(), frame.begin() + std::ptrdiff_t(cut));
        ASSERT_TRUE(writeAll(peer.fd(), bytes.data(), bytes.size()));
        ::shutdown(peer.fd(), SHUT_WR);
        ASSERT_TRUE(events->waitForClose());
        EXPECT_EQ(events->received(), std::vector<std::string>{"whole"});
        if (c.insideFrame) {
            EXPECT_EQ(events->closeError(), OptionalError(LinkError(ChannelError::closed)));
        } else {
            EXPECT_EQ(events->closeError(), std::nullopt);
        }
    }
}

// close_notify without a FIN ends the stream cleanly, after the frames before it.
TEST_P(RawTLSPeer, ACloseNotifyAlertEndsTheStreamAfterTheFramesBeforeIt) {
    EchoServer server(GetParam());
    RawPeer peer(server.port());
    ASSERT_TRUE(peer.handshake());
    auto events = server.waitForPeer();
    ASSERT_TRUE(events);
    peer.writeFrame("one");
    peer.writeFrame("two");
    peer.writeCloseNotify();
    ASSERT_TRUE(peer.sendOutput());
    ASSERT_TRUE(events->waitForClose());
    EXPECT_EQ(events->received(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(events->closeError(), std::nullopt);
}

// The echo of a big frame meets a peer that reads nothing for a while and has a small
// receive buffer: the server's writes stop on a full socket and resume, in order.
TEST_P(RawTLSPeer, ABigFrameToAReaderThatLagsArrivesWholeAndInOrder) {
    EchoServer server(GetParam());
    RawPeer peer(server.port(), 4096);
    ASSERT_TRUE(peer.handshake());
    std::string big(2 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
    peer.writeFrame(big);
    peer.writeFrame("after");
    ASSERT_TRUE(peer.sendOutput());
    // Nothing read until all was sent: by now the server has met a full socket.
    EXPECT_EQ(peer.readFrame(), big);
    EXPECT_EQ(peer.readFrame(), "after");
}

// A peer that sends and never reads: the echoes that its socket does not take wait in the
// server's queue and count against its bound; past it the connection fails, once, with why.
TEST_P(RawTLSPeer, EchoesToAPeerThatNeverReadsEndTheConnectionPastTheQueueBound) {
    constexpr std::size_t kLimit = 256 * 1024;
    EchoServer server(GetParam(), kLimit);
    RawPeer peer(server.port(), 4096);
    ASSERT_TRUE(peer.handshake());
    auto events = server.waitForPeer();
    ASSERT_TRUE(events);
    const std::string big(100 * 1024, 'z');
    const auto closed = [&] {
        std::lock_guard lock(events->mutex);
        return events->closed.has_value();
    };
    // Whatever the kernel buffers, a few hundred echoes of 100 KiB exceed it and the bound.
    for (int i = 0; i < 400 && !closed(); ++i) {
        peer.writeFrame(big);
        if (!peer.sendOutput()) break;
    }
    ASSERT_TRUE(events->waitForClose());
    const OptionalError error = events->closeError();
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("more than " + std::to_string(kLimit) + " bytes waiting to be sent"),
              std::string::npos)
        << error->description();
}

// A handshake that stops half way (the peer ends its stream, or sends no TLS at all)
// fails the setup; the channel closes and nothing is delivered.
TEST_P(RawTLSPeer, AHandshakeCutShortFailsTheSetup) {
    struct Case {
        const char* name;
        bool garbage;
    };
    for (const Case& c : {Case{"half a ClientHello, then the end", false}, Case{"no TLS at all", true}}) {
        SCOPED_TRACE(c.name);
        EchoServer server(GetParam());
        RawPeer peer(server.port());
        Bytes bytes;
        if (c.garbage) {
            const std::string text = "GET / HTTP/1.1\r\n\r\n";
            bytes.assign(text.begin(), text.end());
        } else {
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            SSL* ssl = SSL_new(ctx);
            BIO* in = BIO_new(BIO_s_mem());
            BIO* out = BIO_new(BIO_s_mem());
            SSL_set_bio(ssl, in, out);
            SSL_set_connect_state(ssl);
            SSL_do_handshake(ssl);
            bytes.resize(static_cast<std::size_t>(BIO_ctrl_pending(out)));
            BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
            bytes.resize(bytes.size() / 2);
            SSL_free(ssl);
            SSL_CTX_free(ctx);
        }
        ASSERT_TRUE(writeAll(peer.fd(), bytes.data(), bytes.size()));
        ::shutdown(peer.fd(), SHUT_WR);
        auto events = server.waitForPeer();
        ASSERT_TRUE(events);
        ASSERT_TRUE(events->waitForClose());
        EXPECT_TRUE(events->setupError());
        EXPECT_TRUE(events->received().empty());
        ERR_clear_error();
    }
}

}  // namespace
}  // namespace brevanto
