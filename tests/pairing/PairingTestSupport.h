/*
 * Supplies the pairing tests with byte helpers, two endpoints built from fixed inputs and a way to
 * capture a thrown PairingError. The key texts are decoded into key pairs and joined with
 * counted-up nonces, so a default call to either factory builds a new endpoint from the same
 * inputs. The helpers keep no changing state between calls, so tests may use them in whatever
 * order they like.
 */
#pragma once

#include "link/PairingCrypto.h"
#include "link/PairingInitiator.h"
#include "link/PairingResponder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace brevanto::test {

// Each pair of digits makes one byte, high half first: "4f" gives 4 * 16 + 15 = 79. Empty text
// gives no bytes.
inline Bytes hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex");
    };
    if (text.size() % 2 != 0)
        throw std::invalid_argument("odd hex");
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    return out;
}

inline std::string toHex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Values wrap at 256, so sequence(0xFE, 4) is FE FF 00 01. The golden helper nonce runs from A0 to
// BF and does not reach the wrap.
inline Bytes sequence(std::uint8_t first, std::size_t count) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// The fixed inputs of the golden vector (tests/pairing/golden_vector.py):
// the RFC 7748 key pairs, Alice as the phone and Bob as the helper.
inline constexpr std::string_view goldenDevicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
inline constexpr std::string_view goldenHelperPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
inline constexpr std::string_view goldenDeviceID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
inline constexpr std::string_view goldenHelperID = "B7C1E9D2-0A4F-4C11-8E53-6D2F90A1B3C4";
inline Bytes goldenDeviceNonce() { return sequence(0x00, 32); }
inline Bytes goldenHelperNonce() { return sequence(0xA0, 32); }

inline PairingInitiator goldenInitiator() {
    return PairingInitiator(std::string(goldenDeviceID), "Anna's iPhone",
                            X25519KeyPair::fromPrivateKey(hex(goldenDevicePrivate)), goldenDeviceNonce());
}

// A test can pass another nonce while the identifier, name and key stay golden.
inline PairingResponder goldenResponder(Bytes nonce = goldenHelperNonce()) {
    return PairingResponder(std::string(goldenHelperID), "Studio Mac",
                            X25519KeyPair::fromPrivateKey(hex(goldenHelperPrivate)), std::move(nonce));
}

// Runs `step` and returns the PairingError it threw; fails the test if it
// threw nothing or something else.
template <class F>
std::optional<PairingError> pairingErrorOf(F&& step) {
    try {
        step();
    } catch (const PairingError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return std::nullopt;
    }
    // ADD_FAILURE records the failure but does not leave the test, so callers get nullopt here and
    // must check it before reading the error.
    ADD_FAILURE() << "no exception";
    return std::nullopt;
}

} // namespace brevanto::test
