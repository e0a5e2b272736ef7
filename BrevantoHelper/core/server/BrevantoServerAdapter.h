#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/server/ServerPort.h"
#include "link/BrevantoServer.h"

namespace brevanto {

// The model's ServerPort over the real BrevantoServer: its errors become texts, and the
// callbacks the model sets are handed to the server before it first acts.
class BrevantoServerAdapter final : public ServerPort {
public:
    // The helper's server: a serial queue "brevanto.server", network listeners and the Avahi
    // advertiser. When Avahi cannot be reached, one "[server]" line says so and the helper
    // runs without advertising (it registers once the daemon appears). Request handlers run
    // on `pool`; without one, on the server library's shared pool.
    static ServerFactory factory(std::shared_ptr<BackgroundPool> pool = nullptr);

    // Lines reported before the owner has set `log` (the advertiser can fail at once, on the
    // server's queue): held, and written exactly once when the callbacks are bound.
    class EarlyLines {
    public:
        void add(const std::string& line);
        void bind(const std::function<void(const std::string&)>& log);

    private:
        std::mutex lock_;
        std::vector<std::string> held_;
        std::function<void(const std::string&)> log_;
    };

    BrevantoServerAdapter(const Config& config, std::vector<PresharedKey> keys,
                          BrevantoServer::Environment environment,
                          std::shared_ptr<EarlyLines> earlyLines = nullptr);

    Error start() override;
    Error setPairingWanted(bool wanted) override;
    Error updateKeys(std::vector<PresharedKey> keys) override;
    void push(const Message& message, std::optional<ClientID> to = std::nullopt) override;
    void pushToEach(const Message& message, const std::vector<ClientID>& to) override;
    void disconnect(const std::string& deviceID) override;
    void allowPairing() override;
    void declinePairing() override;
    std::optional<std::uint16_t> pairingPort() const override;
    std::optional<std::uint16_t> controlPort() const override;

    const BrevantoServerPtr& server() const { return server_; }

private:
    void bindCallbacks();

    BrevantoServerPtr server_;
    std::shared_ptr<EarlyLines> earlyLines_;
    std::once_flag bound_;
};

}  // namespace brevanto
