#pragma once

// Shapes shared by the controllers' interfaces. Every asynchronous operation takes a
// completion that is called exactly once, on the main loop, never before it returns.

#include <functional>
#include <optional>
#include <string>

namespace brevanto {

// An operation's failure text; none on success.
using ErrorText = std::optional<std::string>;
using ErrorCompletion = std::function<void(ErrorText)>;
using LogLine = std::function<void(const std::string& line)>;

}  // namespace brevanto
