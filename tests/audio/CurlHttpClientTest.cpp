// The libcurl client against a small HTTP server on 127.0.0.1: redirects stay on http, bodies
// past the cap are cut, a silent server ends in the time limit.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/linux/CurlHttpClient.h"

namespace brevanto::testing {
namespace {

// One thread serving one connection at a time. Answers by path; "/silent" is never answered
// (its connection stays open until the server ends), "/stream" sends a body without a length.
class LoopbackServer {
public:
    LoopbackServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free one, which is read back below, so tests do not
        // collide on a fixed port.
        address.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        if (::pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
        // Started last, as the thread uses the listener and the stop pipe at once.
        thread_ = std::thread([this] { serve(); });
    }
    // The byte is never read, so the pipe stays readable and every later wait also reports the
    // stop. The thread is joined before the descriptors are closed, because it still polls them.
    ~LoopbackServer() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Returns a copy made under the lock, since the server thread may be adding to the list.
    std::vector<std::string> paths() const {
        std::lock_guard<std::mutex> held(lock_);
        return paths_;
    }

private:
    // Waits for `fd` or the stop pipe; false when stopping.
    bool waitFor(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // Repeats when poll fails, for example when a signal interrupts it; there is no time
        // limit.
        while (::poll(fds, 2, -1) < 0) {
        }
        // Stopping wins even if the other descriptor is ready too.
        return (fds[1].revents & POLLIN) == 0;
    }

    void serve() {
        while (waitFor(listener_)) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buffer[1024];
            // A request may arrive in pieces, so bytes are gathered until the blank line that ends
            // the headers.
            while (request.find("\r\n\r\n") == std::string::npos && waitFor(client)) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // The path stands between the first two spaces: "GET /small HTTP/1.1" gives "/small".
            // A connection that sends no full request line is recorded with an empty path and
            // answered with 400.
            const auto start = request.find(' ');
            const auto end = request.find(' ', start + 1);
            const std::string path =
                start == std::string::npos || end == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
            {
                // Recorded before the answer goes out, so a test that has its reply already finds
                // the path in the list.
                std::lock_guard<std::mutex> held(lock_);
                paths_.push_back(path);
            }
            answer(client, path);
            ::close(client);
        }
    }

    void send(int client, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL keeps a
            // client that has hung up from ending the whole test process with SIGPIPE.
            const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the client gave up (the cap): fine
            sent += static_cast<std::size_t>(n);
        }
    }

    void answer(int client, const std::string& path) {
        // The extra headers must each end in a line break of their own, because the blank line
        // before the body follows them directly.
        const auto page = [&](const std::string& status, const std::string& headers, const std::string& body) {
            send(client, "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
        };
        if (path == "/small") {
            page("200 OK", "", "hello");
        } else if (path == "/missing") {
            page("404 Not Found", "Content-Type: text/html\r\n", "<html>gone</html>");
        } else if (path == "/to-small") {
            page("302 Found", "Location: /small\r\n", "");
        } else if (path == "/to-file") {
            page("302 Found", "Location: file:///etc/hostname\r\n", "");
        } else if (path == "/to-ftp") {
            page("301 Moved", "Location: ftp://127.0.0.1/x\r\n", "");
        } else if (path == "/large") {
            // 5000 bytes with a declared length, just past the 4096 cap the tests set.
            page("200 OK", "", std::string(5000, 'x'));
        } else if (path == "/stream") {
            send(client, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            // 50000 bytes in all with no length announced, so the client can notice the cap only
            // by counting what it receives.
            for (int i = 0; i < 50; ++i) send(client, std::string(1000, 'y'));
        } else if (path == "/silent") {
            // Waits on the stop pipe alone, so the connection stays open until the destructor
            // writes to it, even if the client has left.
            waitFor(stop_[0]);
        } else {
            page("400 Bad Request", "", "");
        }
    }

    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex lock_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

// The small cap lets short bodies exceed it. The time limit can be shortened by a test that
// expects to run into it.
CurlHttpClient::Limits limits(Duration timeout = seconds(5)) {
    CurlHttpClient::Limits l;
    l.maxBody = 4096;
    l.timeout = timeout;
    return l;
}

TEST(CurlHttpClient, AnswersArriveWithTheirStatus) {
    LoopbackServer server;
    CurlHttpClient http(limits());
    struct Case {
        const char* path;
        long status;
        const char* body;
    };
    const Case cases[] = {
        {"/small", 200, "hello"},
        {"/missing", 404, "<html>gone</html>"},  // the status is the caller's to judge
        {"/to-small", 200, "hello"},             // an http redirect is followed
    };
    for (const auto& c : cases) {
        const HttpReply reply = http.get(server.url(c.path));
        EXPECT_TRUE(reply.arrived()) << c.path << ": " << reply.error;
        EXPECT_TRUE(reply.http) << c.path;
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
    }
}

TEST(CurlHttpClient, OnlyHttpIsFetchedRedirectsIncluded) {
    LoopbackServer server;
    CurlHttpClient http(limits());
    // The two redirects come from the server itself, while the others must be turned down without
    // a fetch. The ftp address uses the test server's port, so an attempt would have a listener to
    // reach.
    for (const std::string& url : {server.url("/to-file"), server.url("/to-ftp"), std::string("file:///etc/hostname"),
                                  "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", std::string("gopher://127.0.0.1/"),
                                  std::string("not a url"), std::string("")}) {
        const HttpReply reply = http.get(url);
        EXPECT_FALSE(reply.arrived()) << url;
        EXPECT_TRUE(reply.body.empty()) << url;
    }
    // Only the two redirecting pages were asked for; nothing else reached the server.
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/to-file", "/to-ftp"}));
}

TEST(CurlHttpClient, BodiesPastTheCapAreCut) {
    LoopbackServer server;
    CurlHttpClient http(limits());
    for (const char* path : {"/large", "/stream"}) {  // with and without a declared length
        const HttpReply reply = http.get(server.url(path));
        EXPECT_FALSE(reply.arrived()) << path;
        EXPECT_EQ(reply.error, "the body is larger than 4096 bytes") << path;
        // A body past the cap is dropped whole, not handed over cut short.
        EXPECT_TRUE(reply.body.empty()) << path;
    }
}

TEST(CurlHttpClient, ASilentServerEndsInTheTimeLimit) {
    LoopbackServer server;
    CurlHttpClient http(limits(milliseconds(300)));  // short, so the test does not wait 5 s
    const auto started = std::chrono::steady_clock::now();
    const HttpReply reply = http.get(server.url("/silent"));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(reply.arrived());
    // Only part of the message is compared, as the rest of the wording is left open.
    EXPECT_NE(reply.error.find("timed out"), std::string::npos) << reply.error;
    // A wide margin over the 300 ms limit, so a slow machine does not fail the test.
    EXPECT_LT(took, std::chrono::seconds(5));
}


// A TLS server on 127.0.0.1 whose certificate nobody signed: a client that verifies its peer
// must refuse it before sending a request.
class SelfSignedServer {
public:
    SelfSignedServer() {
        key_ = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        // Valid from now for an hour, so the missing trusted signature, and not an expired date,
        // is the reason to refuse it.
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // Issuer and subject are the same name, and the certificate is signed with its own key,
        // which makes it self-signed.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key_);
        // Signing comes last because the signature covers all the fields set above.
        X509_sign(cert, key_, EVP_sha256());
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, cert);
        SSL_CTX_use_PrivateKey(context_, key_);
        // The context holds its own reference to the certificate, so this one can be released
        // here.
        X509_free(cert);

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serveOne(); });
    }
    ~SelfSignedServer() {
        ::shutdown(listener_, SHUT_RDWR);  // ends an accept that never got its client
        // The thread uses the context and the listener, so both are released only after it has
        // ended.
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
        EVP_PKEY_free(key_);
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    bool sawRequest() const { return sawRequest_; }

private:
    // Serves a single connection and ends. The flag is set only after a completed handshake and a
    // first decrypted byte, so a client that refuses the certificate leaves it false.
    void serveOne() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            char buffer[256];
            if (SSL_read(ssl, buffer, sizeof buffer) > 0) sawRequest_ = true;
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            // A client that did accept the certificate would get a proper 200 reply, so the test
            // would fail on arrived() and not pass through some other error. The size leaves out
            // the literal's closing zero byte.
            SSL_write(ssl, answer, sizeof answer - 1);
        }
        SSL_free(ssl);
        ::close(client);
    }

    EVP_PKEY* key_ = nullptr;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the server thread writes it while the test reads it.
    std::atomic<bool> sawRequest_{false};
    std::thread thread_;
};

TEST(CurlHttpClient, AnUnverifiedCertificateIsRefused) {
    SelfSignedServer server;
    CurlHttpClient http(limits());
    const HttpReply reply = http.get(server.url("/cover.jpg"));
    EXPECT_FALSE(reply.arrived());
    EXPECT_NE(reply.error.find("certificate"), std::string::npos) << reply.error;
    EXPECT_FALSE(server.sawRequest());
}

// The network thread stops in an exit handler registered at start; OpenSSL set up later by
// libcurl must not register a clean-up that runs before it and frees what TLS still uses.
void exitIfOpenSslWasCleanedUp() {
    // OpenSSL refuses to initialise again once its clean-up has run, so a failure here means the
    // clean-up came first. _Exit ends the process at once with code 3, which the test tells apart
    // from 0.
    if (OPENSSL_init_crypto(0, nullptr) != 1) std::_Exit(3);
}

TEST(CurlHttpClient, TheFirstDownloadLeavesOpenSslNoExitCleanUp) {
    // This style starts the test binary afresh for the child, so OpenSSL is not already set up by
    // the tests before it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit handlers run in reverse order of registration. The check is registered before the
    // client exists, so a clean-up registered during the first get would run ahead of it and be
    // noticed. The bad address is enough for this and needs no server.
    EXPECT_EXIT(
        {
            std::atexit(exitIfOpenSslWasCleanedUp);
            CurlHttpClient http(limits());
            (void)http.get("not a url");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brevanto::testing
