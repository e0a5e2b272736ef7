#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brevanto {

// How setting the appearance went.
struct AppearanceOutcome {
    enum class Kind {
        done,
        notAllowed,   // the user did not allow this helper to change it
        failed,       // the desktop refused: `message`, with the form's own number where it has one
        unavailable,  // the form could not even ask: `message` says why
    };
    Kind kind = Kind::done;
    std::string message;
    std::optional<std::int64_t> code;
};

// The desktop's light or dark appearance, as the dark-mode switch sets it. Reading it and
// watching it go through Preferences. Blocking: the caller runs it on its own queue.
class Appearance {
public:
    virtual ~Appearance() = default;
    virtual AppearanceOutcome setDark(bool on) = 0;
};

}  // namespace brevanto
