#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/Executor.h"

namespace brevanto {

// The helper's door for its own user on this machine: a Unix socket in a folder of
// $XDG_RUNTIME_DIR that only the user can enter (mode 0700, the socket 0600), and every peer's
// uid checked against the helper's own. Through it `brevanto-helper pairing` answers a pairing
// request and a second start asks for the panel. One line of JSON per message each way.
//
// A thread of its own accepts and reads; each line and each close is posted to the main loop.
// send() may be called from any thread; a peer that does not read is dropped rather than
// waited for.
class LocalChannel {
public:
    using Client = std::uint64_t;
    struct Handlers {
        std::function<void(Client, std::string line)> onLine;
        std::function<void(Client)> onClosed;
    };

    // A line longer than this closes the connection; a handful of peers at once is plenty.
    static constexpr std::size_t kMaxLine = 4096;
    static constexpr std::size_t kMaxClients = 8;

    // $XDG_RUNTIME_DIR/brevanto/helper.sock; none (with the reason) when XDG_RUNTIME_DIR is
    // unset or not an absolute path.
    static std::variant<std::filesystem::path, std::string> socketPath();

    // Listens at `path`, replacing a socket that nobody answers on (left by a helper that was
    // killed). The error text says why not: the folder is not the user's own, another helper
    // answers there, or the system's error.
    using Opened = std::variant<std::shared_ptr<LocalChannel>, std::string>;
    static Opened open(const std::filesystem::path& path, MainLoopPtr loop, Handlers handlers);

    ~LocalChannel();
    LocalChannel(const LocalChannel&) = delete;
    LocalChannel& operator=(const LocalChannel&) = delete;

    // `line` without its newline.
    void send(Client client, const std::string& line);

    // The client's end: connects to `path` and checks that the helper there runs as this
    // user. The connected descriptor, or the reason it could not be reached.
    static std::variant<int, std::string> connect(const std::filesystem::path& path);

private:
    struct Impl;
    explicit LocalChannel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevanto
