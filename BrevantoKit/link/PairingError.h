#pragma once

// How a pairing step fails on either end. `what()` is the text written into
// log lines: the case name, and for `rejected` the reason in quotes, as in
// rejected("busy").

#include <stdexcept>
#include <string>
#include <string_view>

namespace brevanto {

class PairingError : public std::exception {
public:
    enum class Kind { rejected, outOfOrder, commitmentMismatch, wrongCode, badConfirmation, badKey };

    explicit PairingError(Kind kind);                 // any case but `rejected`
    static PairingError rejected(std::string reason); // the reason text as received

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }  // empty unless `rejected`
    const char* what() const noexcept override { return text_.c_str(); }

    // Same case, and for `rejected` the same reason text.
    friend bool operator==(const PairingError& a, const PairingError& b) {
        return a.kind_ == b.kind_ && a.reason_ == b.reason_;
    }

private:
    PairingError(Kind kind, std::string reason);

    Kind kind_;
    std::string reason_;
    std::string text_;
};

std::string_view caseName(PairingError::Kind kind);

// A failed step inside the cryptographic library (a key agreement that does
// not yield a secret, for instance), with the library's own error text.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace brevanto
