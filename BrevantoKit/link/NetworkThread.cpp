#include "link/NetworkThread.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <thread>

#include "link/AsioNetwork.h"
#include "runtime/Process.h"
#include "runtime/SerialQueue.h"

namespace brevanto {

namespace {

std::thread::id gNetworkThreadID;
NetworkThread* gInstance = nullptr;

// Stops socket work before static objects go away (Asio's error categories, OpenSSL's
// tables): a handler must not run against them while the process exits.
void stopAtExit() {
    NetworkThread::Impl& impl = gInstance->impl();
    impl.io.stop();
    if (impl.thread.joinable() && std::this_thread::get_id() != gNetworkThreadID) impl.thread.join();
}

}  // namespace

NetworkThread::NetworkThread() : impl_(std::make_unique<Impl>()) {}

NetworkThread& NetworkThread::shared() {
    // Deliberately never destroyed; its thread is stopped and joined at exit instead.
    static NetworkThread* instance = [] {
        ignoreSigpipe();
        // Everything torn down at exit is constructed before stopAtExit is registered,
        // so stopAtExit runs first.
        OPENSSL_init_ssl(0, nullptr);
        (void)asio::system_category();
        (void)asio::error::get_misc_category();
        (void)asio::error::get_netdb_category();
        (void)asio::error::get_addrinfo_category();
        (void)asio::error::get_ssl_category();
        (void)asio::ssl::error::get_stream_category();
        auto* thread = new NetworkThread();
        gInstance = thread;
        thread->impl_->thread = std::thread([thread] {
            setCurrentThreadName("brevanto.net");
            for (;;) {
                try {
                    thread->impl_->io.run();
                    return;
                } catch (...) {
                    // A handler that throws must not take the network down with it.
                }
            }
        });
        gNetworkThreadID = thread->impl_->thread.get_id();
        std::atexit(stopAtExit);
        return thread;
    }();
    return *instance;
}

bool NetworkThread::isCurrent() const { return std::this_thread::get_id() == gNetworkThreadID; }

}  // namespace brevanto
