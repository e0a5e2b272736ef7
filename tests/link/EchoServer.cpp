// link_echo_server <identity> <key in hex>
// Listens on 127.0.0.1-reachable port 0 with TLS 1.2 ECDHE-PSK and the one key, prints
// "port <n>", and sends every frame it receives back on the same connection. Runs
// until it is killed; used by openssl_interop.sh against a TLS stack we did not write.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <csignal>
#include <unistd.h>

#include "link/MessageChannel.h"
#include "link/NetworkListener.h"
#include "runtime/SerialQueue.h"

using namespace brevanto;

namespace {

std::optional<Bytes> fromHex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1) return std::nullopt;
        out.push_back(std::uint8_t(value));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: link_echo_server <identity> <key hex>\n";
        return 2;
    }
    auto keyBytes = fromHex(argv[2]);
    if (!keyBytes || keyBytes->empty()) {
        std::cerr << "link_echo_server: the key must be hex\n";
        return 2;
    }
    // The key no longer needs to sit in the argument copy we made.
    const SymmetricKey key(*keyBytes);
    std::fill(keyBytes->begin(), keyBytes->end(), 0);

    auto queue = SerialQueue::create("echo.server");
    ListenerPtr listener;
    try {
        listener = NetworkListener::createOnLoopback(Transport::parameters({{argv[1], key}}, TLSVariant::tls12EcdhePsk, false));
    } catch (const std::exception& e) {
        std::cerr << "link_echo_server: " << e.what() << "\n";
        return 1;
    }
    std::mutex mutex;
    std::set<MessageChannelPtr> channels;
    listener->setNewConnectionHandler([&](ConnectionPtr connection) {
        auto channel = MessageChannel::create(std::move(connection), queue);
        channel->setClosesOnSetupFailure(true);
        std::weak_ptr<MessageChannel> weak = channel;
        {
            std::lock_guard lock(mutex);
            channels.insert(channel);
        }
        channel->start(
            [weak](OptionalError e) {
                if (e) std::cerr << "link_echo_server: setup failed: " << e->description() << "\n";
            },
            [weak](Bytes payload) {
                if (auto c = weak.lock()) c->sendData(std::span<const std::uint8_t>(payload));
            },
            [&, weak](OptionalError) {
                std::lock_guard lock(mutex);
                if (auto c = weak.lock()) channels.erase(c);
            });
    });
    listener->start(queue);
    std::printf("port %u\n", unsigned(*listener->port()));
    std::fflush(stdout);
    for (;;) ::pause();
}
