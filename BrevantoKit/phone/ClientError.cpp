/*
 * Gives a client error its text, which streaming reuses, and compares two errors.
 */
#include "phone/ClientError.h"

#include <ostream>

namespace brevanto {

std::string ClientError::description() const {
    if (const LinkError* e = linkError()) return e->description();
    return pairingError()->what();
}

// A link error never equals a pairing error, whatever their texts.
bool operator==(const ClientError& a, const ClientError& b) { return a.value_ == b.value_; }

std::ostream& operator<<(std::ostream& out, const ClientError& error) { return out << error.description(); }

}  // namespace brevanto
