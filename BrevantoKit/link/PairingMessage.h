#pragma once

// The messages of a pairing connection, one per frame. On the wire each is a
// JSON object with one member named after its case, holding the case's fields
// ({"confirm":{"mac":"<Base64>"}}); bytes travel as padded standard Base64.

#include "wire/Codec.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

namespace brevanto {

// The reasons the helper gives in `rejected`. The reason on the wire is free
// text; only an exact, case-sensitive match names one of these.
enum class PairingRejection { declined, tooManyAttempts, expired, busy, failed };

} // namespace brevanto

template <>
struct brevanto::codec::EnumNames<brevanto::PairingRejection> {
    static constexpr std::array<std::string_view, 5> names{"declined", "tooManyAttempts", "expired", "busy", "failed"};
};

namespace brevanto {

inline std::string_view rawValue(PairingRejection r) { return codec::rawValue(r); }
inline std::optional<PairingRejection> pairingRejection(std::string_view text) {
    return codec::fromRawValue<PairingRejection>(text);
}

struct PairingMessage {
    using Bytes = codec::Bytes;

    // Phone: opens pairing, committing to the key and nonce it will reveal.
    struct start {
        static constexpr std::string_view tag = "start";
        std::string deviceID;
        std::string deviceName;
        Bytes commitment;
        static constexpr auto fields() {
            return std::tuple{codec::field("deviceID", &start::deviceID), codec::field("deviceName", &start::deviceName),
                              codec::field("commitment", &start::commitment)};
        }
        friend bool operator==(const start&, const start&) = default;
    };
    // Helper: its id and name, its X25519 public key and its nonce.
    struct offer {
        static constexpr std::string_view tag = "offer";
        std::string helperID;
        std::string helperName;
        Bytes publicKey;
        Bytes nonce;
        static constexpr auto fields() {
            return std::tuple{codec::field("helperID", &offer::helperID), codec::field("helperName", &offer::helperName),
                              codec::field("publicKey", &offer::publicKey), codec::field("nonce", &offer::nonce)};
        }
        friend bool operator==(const offer&, const offer&) = default;
    };
    // Phone: the key and nonce of its commitment.
    struct reveal {
        static constexpr std::string_view tag = "reveal";
        Bytes publicKey;
        Bytes nonce;
        static constexpr auto fields() {
            return std::tuple{codec::field("publicKey", &reveal::publicKey), codec::field("nonce", &reveal::nonce)};
        }
        friend bool operator==(const reveal&, const reveal&) = default;
    };
    // Phone: its confirmation, proving the user typed the right code.
    struct confirm {
        static constexpr std::string_view tag = "confirm";
        Bytes mac;
        static constexpr auto fields() { return std::tuple{codec::field("mac", &confirm::mac)}; }
        friend bool operator==(const confirm&, const confirm&) = default;
    };
    // Helper: its confirmation; the phone is paired.
    struct accepted {
        static constexpr std::string_view tag = "accepted";
        Bytes mac;
        static constexpr auto fields() { return std::tuple{codec::field("mac", &accepted::mac)}; }
        friend bool operator==(const accepted&, const accepted&) = default;
    };
    // Helper: refuses or ends the attempt.
    struct rejected {
        static constexpr std::string_view tag = "rejected";
        std::string reason;
        std::optional<PairingRejection> rejection() const { return pairingRejection(reason); }
        static constexpr auto fields() { return std::tuple{codec::field("reason", &rejected::reason)}; }
        friend bool operator==(const rejected&, const rejected&) = default;
    };

    using Variant = std::variant<start, offer, reveal, confirm, accepted, rejected>;
    Variant value;

    static PairingMessage rejectedWith(PairingRejection r) { return {rejected{std::string(rawValue(r))}}; }

    template <class C> bool is() const { return std::holds_alternative<C>(value); }
    template <class C> const C* get() const { return std::get_if<C>(&value); }
    std::string_view caseName() const;

    // The compact JSON form. Throws codec::EncodeError (nothing here can fail
    // in practice: no numbers travel).
    std::string encode() const;
    // A fresh read of one frame. Throws codec::DecodeError; two case members or
    // none give "Invalid number of keys found, expected one.".
    static PairingMessage decode(std::string_view json);
    static std::optional<PairingMessage> tryDecode(std::string_view json) noexcept;

    friend bool operator==(const PairingMessage&, const PairingMessage&) = default;
};

} // namespace brevanto
