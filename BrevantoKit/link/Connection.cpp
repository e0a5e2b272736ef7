#include "link/Connection.h"

namespace brevanto {

std::string describe(const ConnectionState& state) {
    using Kind = ConnectionState::Kind;
    switch (state.kind) {
        case Kind::setup: return "setup";
        case Kind::preparing: return "preparing";
        case Kind::ready: return "ready";
        case Kind::waiting: return "waiting(" + describeError(state.error) + ")";
        case Kind::failed: return "failed(" + describeError(state.error) + ")";
        case Kind::cancelled: return "cancelled";
    }
    return "?";
}

}  // namespace brevanto
