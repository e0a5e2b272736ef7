#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/KeyEvents.h"
#include "platform/sim/SimulatedDesktop.h"

namespace brevanto {

// One event the helper posted.
struct PostedKey {
    enum class Kind { key, systemDefined };
    Kind kind = Kind::key;
    // Keyboard events.
    std::uint16_t keyCode = 0;
    bool down = false;
    std::optional<std::uint64_t> flags;  // as set on the event; none: left as the source made it
    // System-defined events.
    std::int16_t subtype = 0;
    std::uint64_t modifierFlags = 0;
    std::int64_t data1 = 0;
    std::int64_t data2 = 0;
    TimePoint at;

    friend bool operator==(const PostedKey&, const PostedKey&) = default;
};

struct KeysState {
    std::vector<PostedKey> journal;
    // False: no event can be made (what an unprivileged session gets).
    bool canMakeEvents = true;
    // Other simulated services that react to keys (a media key reaching a player), called with
    // the lock held.
    std::vector<std::function<void(const PostedKey&)>> followers;
};

// Key events on the simulated desktop go into a journal, in order, with their virtual time.
class SimulatedKeys final : public KeyEvents {
public:
    explicit SimulatedKeys(SimulatedDesktopPtr world) : world_(std::move(world)) {}

    bool canMakeKeyEvent(std::uint16_t keyCode) const override;
    bool postKey(std::uint16_t keyCode, bool down, std::optional<std::uint64_t> flags) override;
    bool postSystemDefined(std::int16_t subtype, std::uint64_t modifierFlags, std::int64_t data1,
                           std::int64_t data2) override;

    std::vector<PostedKey> journal() const;
    void clearJournal();
    void setCanMakeEvents(bool can);
    void follow(std::function<void(const PostedKey&)> follower);

private:
    bool record(PostedKey event);

    SimulatedDesktopPtr world_;
};

}  // namespace brevanto
