#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace brevanto {

// One control connection (not one phone: a phone that reconnects gets a new one).
// A counter that the server never reuses, so a closed connection's id can never name
// a later one, even before the owner has heard of the close.
struct ClientID {
    std::uint64_t raw = 0;

    friend bool operator==(const ClientID&, const ClientID&) = default;
    friend auto operator<=>(const ClientID&, const ClientID&) = default;
};

}  // namespace brevanto

template <>
struct std::hash<brevanto::ClientID> {
    std::size_t operator()(const brevanto::ClientID& id) const noexcept { return std::hash<std::uint64_t>{}(id.raw); }
};
