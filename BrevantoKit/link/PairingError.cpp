/*
 * Builds the errors that pairing steps throw, composing the text once at construction so that
 * what() only returns a stored string and cannot fail.
 */
#include "link/PairingError.h"

namespace brevanto {

std::string_view caseName(PairingError::Kind kind) {
    switch (kind) {
    case PairingError::Kind::rejected: return "rejected";
    case PairingError::Kind::outOfOrder: return "outOfOrder";
    case PairingError::Kind::commitmentMismatch: return "commitmentMismatch";
    case PairingError::Kind::wrongCode: return "wrongCode";
    case PairingError::Kind::badConfirmation: return "badConfirmation";
    case PairingError::Kind::badKey: return "badKey";
    }
    return "unknown";
}

PairingError::PairingError(Kind kind) : PairingError(kind, std::string()) {}

PairingError PairingError::rejected(std::string reason) {
    return PairingError(Kind::rejected, std::move(reason));
}

PairingError::PairingError(Kind kind, std::string reason)
    : kind_(kind), reason_(std::move(reason)), text_(caseName(kind)) {
    // Reads the member because the parameter has already been moved from. An empty reason keeps
    // its quotes, giving rejected("").
    if (kind_ == Kind::rejected)
        text_ += "(\"" + reason_ + "\")";
}

} // namespace brevanto
