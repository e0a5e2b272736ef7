/*
 * Holds either six ASCII digits or nothing, taken from given text or computed from a digest. The
 * length is 0 or 6 and tells the two states apart.
 */
#include "link/PairingCode.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace brevanto {

PairingCode::PairingCode(std::string_view digits) {
    if (digits.size() != digits_.size())
        throw std::invalid_argument("a pairing code has six digits");
    for (char c : digits)
        if (c < '0' || c > '9')
            throw std::invalid_argument("a pairing code has six digits");
    for (std::size_t i = 0; i < digits.size(); ++i)
        digits_[i] = digits[i];
    length_ = digits_.size();
}

PairingCode PairingCode::fromDigest(std::span<const std::uint8_t> digest) {
    if (digest.size() < 4)
        throw std::invalid_argument("a pairing code needs four digest bytes");
    std::uint32_t v = (std::uint32_t(digest[0]) << 24) | (std::uint32_t(digest[1]) << 16)
                      | (std::uint32_t(digest[2]) << 8) | std::uint32_t(digest[3]);
    // Bytes 00 0F 42 47 read as 1000007, which leaves 7 here and becomes the code 000007.
    v %= 1000000u;
    PairingCode code;
    // Filled from the last digit backwards, so a short number gets its leading zeros.
    for (std::size_t i = code.digits_.size(); i-- > 0;) {
        code.digits_[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    code.length_ = code.digits_.size();
    return code;
}

PairingCode::~PairingCode() { OPENSSL_cleanse(digits_.data(), digits_.size()); }

bool operator==(const PairingCode& a, const PairingCode& b) {
    if (a.length_ != b.length_)
        return false;
    // Two empty codes are equal; an empty and a filled one already differ in length.
    return a.length_ == 0 || CRYPTO_memcmp(a.digits_.data(), b.digits_.data(), a.length_) == 0;
}

} // namespace brevanto
