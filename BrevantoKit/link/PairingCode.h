#pragma once

// The six-digit code that the helper shows and the user types on the phone.
// Like a key, it is wiped when destroyed, compared in constant time, and has
// no stream output: show it through `digits()` only where it is meant to be
// seen (the panel, the menu-bar title), never in a log line.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brevanto {

class PairingCode {
public:
    PairingCode() = default;                          // empty: no digits
    // Exactly six ASCII digits, else std::invalid_argument.
    explicit PairingCode(std::string_view digits);

    // The code of a digest: its first four bytes as a big-endian unsigned
    // number, modulo 1000000, written with six digits ("%06u").
    static PairingCode fromDigest(std::span<const std::uint8_t> digest);

    PairingCode(const PairingCode&) = default;
    PairingCode& operator=(const PairingCode&) = default;
    ~PairingCode();

    bool empty() const { return length_ == 0; }
    std::string_view digits() const { return {digits_.data(), length_}; }

    friend bool operator==(const PairingCode& a, const PairingCode& b);

private:
    std::array<char, 6> digits_{};
    std::size_t length_ = 0;
};

} // namespace brevanto
