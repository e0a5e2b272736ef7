// The floor for a request over the link: plain blocking OpenSSL at both ends, TLS 1.2 with
// ECDHE-PSK-CHACHA20-POLY1305 (the control service's suite), no tickets, session cache or
// renegotiation, frames of a 4-byte big-endian length and the payload, one frame per
// SSL_write. The server echoes every frame on a thread per connection. FloorEchoProcess runs
// that server in a child process of its own, as the helper it is compared with runs.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brevanto::bench {

namespace floor_detail {

// The keys for the whole process, set before any connection: the PSK callbacks of OpenSSL
// take no context pointer of their own. The server accepts every identity in keys(); the
// client offers identity() with key().
inline std::map<std::string, std::vector<std::uint8_t>>& keys() {
    static std::map<std::string, std::vector<std::uint8_t>> value;
    return value;
}
inline std::string& identity() {
    static std::string value;
    return value;
}
inline std::vector<std::uint8_t>& key() {
    static std::vector<std::uint8_t> value;
    return value;
}

inline unsigned int serverPSK(SSL*, const char* offered, unsigned char* psk, unsigned int maximum) {
    if (offered == nullptr) return 0;
    const auto found = keys().find(offered);
    if (found == keys().end() || found->second.size() > maximum) return 0;
    std::memcpy(psk, found->second.data(), found->second.size());
    return static_cast<unsigned int>(found->second.size());
}

inline unsigned int clientPSK(SSL*, const char*, char* out, unsigned int maximumIdentity, unsigned char* psk,
                              unsigned int maximumKey) {
    if (identity().size() + 1 > maximumIdentity || key().size() > maximumKey) return 0;
    std::memcpy(out, identity().c_str(), identity().size() + 1);
    std::memcpy(psk, key().data(), key().size());
    return static_cast<unsigned int>(key().size());
}

inline SSL_CTX* context(bool server) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr || !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
        !SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) ||
        !SSL_CTX_set_cipher_list(ctx, "ECDHE-PSK-CHACHA20-POLY1305")) {
        throw std::runtime_error("floor: TLS context");
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (server) {
        SSL_CTX_set_psk_server_callback(ctx, serverPSK);
    } else {
        SSL_CTX_set_psk_client_callback(ctx, clientPSK);
    }
    return ctx;
}

inline void noDelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

inline bool readExactly(SSL* ssl, std::uint8_t* into, std::size_t count) {
    while (count > 0) {
        const int got = SSL_read(ssl, into, static_cast<int>(count));
        if (got <= 0) return false;
        into += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// The length prefix and the payload in one record, as the transport sends them.
inline bool writeFrame(SSL* ssl, std::vector<std::uint8_t>& scratch, const std::uint8_t* payload, std::size_t size) {
    scratch.resize(4 + size);
    scratch[0] = static_cast<std::uint8_t>(size >> 24);
    scratch[1] = static_cast<std::uint8_t>(size >> 16);
    scratch[2] = static_cast<std::uint8_t>(size >> 8);
    scratch[3] = static_cast<std::uint8_t>(size);
    std::memcpy(scratch.data() + 4, payload, size);
    return SSL_write(ssl, scratch.data(), static_cast<int>(scratch.size())) == static_cast<int>(scratch.size());
}

inline bool readFrame(SSL* ssl, std::vector<std::uint8_t>& payload) {
    std::uint8_t header[4];
    if (!readExactly(ssl, header, 4)) return false;
    const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | header[3];
    if (size == 0 || size > (1u << 24)) return false;
    payload.resize(size);
    return readExactly(ssl, payload.data(), size);
}

}  // namespace floor_detail

// One more identity and key the floor's server accepts.
inline void addFloorKey(const std::string& identity, std::vector<std::uint8_t> key) {
    floor_detail::keys()[identity] = std::move(key);
}

// The identity and key that the floor's client offers and its server accepts.
inline void setFloorKey(const std::string& identity, std::vector<std::uint8_t> key) {
    addFloorKey(identity, key);
    floor_detail::identity() = identity;
    floor_detail::key() = std::move(key);
}

class FloorEchoServer {
public:
    FloorEchoServer() : ctx_(floor_detail::context(true)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("floor: listen");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~FloorEchoServer() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        close(listener_);
        std::vector<std::thread> workers;
        {
            std::lock_guard guard(lock_);
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
            workers.swap(workers_);
        }
        for (auto& worker : workers) worker.join();
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }

private:
    void acceptLoop() {
        while (!stopping_) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            floor_detail::noDelay(fd);
            std::lock_guard guard(lock_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { echo(fd); });
        }
    }
    void echo(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::vector<std::uint8_t> payload, scratch;
            while (floor_detail::readFrame(ssl, payload)) {
                if (!floor_detail::writeFrame(ssl, scratch, payload.data(), payload.size())) break;
            }
        }
        SSL_free(ssl);
        std::lock_guard guard(lock_);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
        close(fd);
    }

    SSL_CTX* ctx_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
};

// A blocking client on the calling thread.
class FloorClient {
public:
    explicit FloorClient(std::uint16_t port) : ctx_(floor_detail::context(false)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("floor: connect");
        }
        floor_detail::noDelay(fd_);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("floor: handshake");
    }
    ~FloorClient() {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    void send(const std::string& payload) {
        if (!floor_detail::writeFrame(ssl_, scratch_, reinterpret_cast<const std::uint8_t*>(payload.data()),
                                      payload.size())) {
            throw std::runtime_error("floor: write");
        }
    }
    void receive() {
        if (!floor_detail::readFrame(ssl_, reply_)) throw std::runtime_error("floor: read");
    }
    // The payload of the last frame received.
    std::string_view reply() const { return {reinterpret_cast<const char*>(reply_.data()), reply_.size()}; }
    std::uint16_t negotiatedSuite() const {
        return static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl_)));
    }

private:
    SSL_CTX* ctx_;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::vector<std::uint8_t> scratch_, reply_;
};

namespace floor_detail {

inline std::string toHex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : bytes) out += digits[byte >> 4], out += digits[byte & 15];
    return out;
}

inline std::vector<std::uint8_t> fromHex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// One line from a descriptor, read a byte at a time so nothing past it is taken; nothing
// at end of input.
inline std::optional<std::string> readLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

inline bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace floor_detail

// The argument that makes a benchmark executable the floor's echo server (see
// FloorEchoProcess); its main hands over to runFloorEchoProcess() when it sees it.
inline constexpr std::string_view kFloorEchoArgument = "--bench-floor-echo";

// The child's side: reads "<identity> <hex key>" lines from stdin until an empty one, serves
// the echo on 127.0.0.1, says "port N" on stdout and serves until stdin ends.
inline int runFloorEchoProcess() {
    for (;;) {
        const auto line = floor_detail::readLine(0);
        if (!line) return 1;
        if (line->empty()) break;
        const auto space = line->find(' ');
        if (space == std::string::npos) return 1;
        addFloorKey(line->substr(0, space), floor_detail::fromHex(std::string_view(*line).substr(space + 1)));
    }
    try {
        FloorEchoServer server;
        if (!floor_detail::writeAll(1, "port " + std::to_string(server.port()) + "\n")) return 1;
        while (floor_detail::readLine(0)) {
        }
    } catch (const std::exception& error) {
        floor_detail::writeAll(1, std::string("error ") + error.what() + "\n");
        return 1;
    }
    // Open connections' threads need not be joined: the process ends.
    std::_Exit(0);
}

// The floor's echo server in a child process (this executable again, with
// kFloorEchoArgument, no shell), accepting the keys set with setFloorKey/addFloorKey before it
// starts. It reports its port through a pipe, ends when that pipe's other end closes (or
// with the benchmark), and is ended by its PID when it does not.
class FloorEchoProcess {
public:
    FloorEchoProcess() {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("floor: pipe");
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            close(toChild[0]), close(toChild[1]);
            throw std::runtime_error("floor: pipe");
        }
        // Made before fork: only async-signal-safe calls in the child.
        std::string exe = "/proc/self/exe";
        std::string argument(kFloorEchoArgument);
        char* argv[] = {exe.data(), argument.data(), nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            execv(argv[0], argv);
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
        if (pid_ < 0) {
            closePipes();
            throw std::runtime_error("floor: fork");
        }
        std::string keys;
        for (const auto& [identity, key] : floor_detail::keys()) keys += identity + " " + floor_detail::toHex(key) + "\n";
        keys += "\n";
        const auto said = floor_detail::writeAll(toChild_, keys) ? floor_detail::readLine(fromChild_) : std::nullopt;
        if (!said || said->rfind("port ", 0) != 0) {
            stop();
            throw std::runtime_error("floor: the echo process said " + said.value_or("nothing"));
        }
        port_ = static_cast<std::uint16_t>(std::stoi(said->substr(5)));
    }
    FloorEchoProcess(const FloorEchoProcess&) = delete;
    FloorEchoProcess& operator=(const FloorEchoProcess&) = delete;
    ~FloorEchoProcess() { stop(); }

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    void closePipes() {
        if (toChild_ >= 0) close(toChild_);
        if (fromChild_ >= 0) close(fromChild_);
        toChild_ = fromChild_ = -1;
    }
    void stop() {
        closePipes();  // end of its input: the child ends
        if (pid_ <= 0) return;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace brevanto::bench
