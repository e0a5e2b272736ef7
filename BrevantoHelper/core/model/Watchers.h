#pragma once

#include <array>
#include <cstddef>
#include <set>

#include "link/ClientID.h"

namespace brevanto {

// Which phones watch which kind of state; pushes of a kind go to its watchers alone. Main loop.
class Watchers {
public:
    enum class Kind { music, levels, windows };

    // Adds or removes one phone; answers whether anyone watches `kind` now.
    bool set(Kind kind, ClientID client, bool on) {
        auto& phones = of_(kind);
        if (on) {
            phones.insert(client);
        } else {
            phones.erase(client);
        }
        return !phones.empty();
    }
    // A closed connection watches nothing.
    void forget(ClientID client) {
        for (auto& phones : sets_) phones.erase(client);
    }
    const std::set<ClientID>& of(Kind kind) const { return sets_[index(kind)]; }
    bool any(Kind kind) const { return !of(kind).empty(); }

private:
    static std::size_t index(Kind kind) { return static_cast<std::size_t>(kind); }
    std::set<ClientID>& of_(Kind kind) { return sets_[index(kind)]; }

    std::array<std::set<ClientID>, 3> sets_;
};

}  // namespace brevanto
