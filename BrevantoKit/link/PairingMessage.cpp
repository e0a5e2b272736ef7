/*
 * Forwards JSON conversion to the shared codec and reads the case name from the alternative held.
 */
#include "link/PairingMessage.h"

namespace brevanto {

std::string_view PairingMessage::caseName() const {
    // Every alternative must define `tag`, or this does not compile.
    return std::visit([](const auto& c) -> std::string_view { return std::decay_t<decltype(c)>::tag; }, value);
}

std::string PairingMessage::encode() const { return codec::encode(*this); }

PairingMessage PairingMessage::decode(std::string_view json) { return codec::decode<PairingMessage>(json); }

std::optional<PairingMessage> PairingMessage::tryDecode(std::string_view json) noexcept {
    return codec::tryDecode<PairingMessage>(json);
}

} // namespace brevanto
