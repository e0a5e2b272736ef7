#pragma once

namespace brevanto {

// A peer that closes early must never kill the process: ignore SIGPIPE once at start.
void ignoreSigpipe();

}  // namespace brevanto
