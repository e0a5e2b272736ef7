#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brevanto {

// How a power action went.
struct PowerOutcome {
    enum class Kind {
        done,
        notAllowed,   // this helper may not do it here
        unavailable,  // the means is missing or could not start: `message` says why
        failed,       // it ran and did not do it: `message`, with the form's own number where it has one
    };
    Kind kind = Kind::done;
    std::string message;
    std::optional<std::int64_t> code;

    bool done() const { return kind == Kind::done; }
};

// Locking the session, putting the machine to sleep and turning the display off, as the lock
// and sleep actions and the display-off switch ask for them. Blocking: the caller runs it on
// its own queue.
class SystemPower {
public:
    virtual ~SystemPower() = default;
    virtual PowerOutcome lock() = 0;
    virtual PowerOutcome sleep() = 0;
    virtual PowerOutcome displayOff() = 0;
};

}  // namespace brevanto
