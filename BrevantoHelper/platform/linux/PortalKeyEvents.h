#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/KeyEvents.h"

namespace brevanto {

// What the helper keeps between runs for the desktop portal: the token that restores an
// approved session without asking again, and whether the person refused the last request.
struct PortalConsentStore {
    std::function<std::optional<std::string>()> loadToken;
    std::function<void(const std::string&)> saveToken;
    std::function<bool()> refused;
    std::function<void(bool)> setRefused;

    // Kept in memory only (tests, and a helper without settings).
    static PortalConsentStore inMemory();
};

// Key events on a Wayland desktop through the XDG desktop portal's RemoteDesktop interface:
// one session with the keyboard, approved once in the desktop's own dialog and restored later
// from the token the portal gave. The Mac's key codes become evdev codes by position, as with
// XTest; media keys go as their XF86 keysyms. Events carry no flags: a chord comes out right
// because its modifier keys are pressed first.
//
// Any thread. start() waits for the person's answer (on the pool, never the main loop); while
// it runs, and whenever no session is running, every event fails at once. The portal closing
// the session (the person revoking it) is seen at the next event or check. Keys still down when
// the poster ends are released, and the session is closed.
class PortalKeyEvents final : public KeyEvents {
public:
    // None when the session bus has no RemoteDesktop portal that offers a keyboard. `busAddress`
    // names a private bus (tests); empty means the session bus.
    static std::shared_ptr<PortalKeyEvents> connect(PortalConsentStore store, const std::string& busAddress = {});
    ~PortalKeyEvents() override;
    PortalKeyEvents(const PortalKeyEvents&) = delete;
    PortalKeyEvents& operator=(const PortalKeyEvents&) = delete;

    enum class Start { started, refused, failed };
    // Starts a session unless one runs: silently with a saved token, else only when `ask`
    // through the desktop's dialog. A refusal is remembered; a later explicit ask clears it.
    Start start(bool ask);
    // At launch: restores an approved session, or asks once if the person never refused.
    Start resume();
    // Whether a session is running now.
    bool running() const;

    bool canMakeKeyEvent(std::uint16_t keyCode) const override;
    bool postKey(std::uint16_t keyCode, bool down, std::optional<std::uint64_t> flags) override;
    bool postSystemDefined(std::int16_t subtype, std::uint64_t modifierFlags, std::int64_t data1,
                           std::int64_t data2) override;

    struct Connection;

private:
    PortalKeyEvents(std::unique_ptr<Connection> connection, PortalConsentStore store);
    // With the lock held: reads what the bus holds (a Closed signal above all).
    void drain() const;
    bool notify(const char* member, int code, bool down);

    mutable std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
    PortalConsentStore store_;
    // Both change when a check finds the session closed.
    mutable std::atomic<bool> running_{false};
    mutable std::set<int> down_;
};

}  // namespace brevanto
