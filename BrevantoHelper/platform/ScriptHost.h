#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brevanto {

// How one script ran: not made at all, or run with or without an error dictionary.
struct ScriptOutcome {
    struct Error {
        std::optional<std::int64_t> number;  // none when absent or not a whole number
        std::optional<std::string> message;
    };
    bool created = true;  // false: the source did not give a script object
    std::optional<Error> error;
    std::optional<std::string> result;  // the result as text, when it has one
};

// Runs scripts that drive other applications (System Events, the players). Blocking: callers
// run it on their own serial queue.
class ScriptHost {
public:
    virtual ~ScriptHost() = default;
    virtual ScriptOutcome execute(const std::string& source) = 0;
};

}  // namespace brevanto
