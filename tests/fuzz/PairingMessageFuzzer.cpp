// Any frame payload a phone can send to the pairing port: decoding never crashes, the throwing
// and non-throwing decoders agree, and whatever decodes re-encodes and decodes to the same value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "link/PairingMessage.h"

using namespace brevanto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::optional<PairingMessage> decoded = PairingMessage::tryDecode(text);
    bool threw = false;
    try {
        const PairingMessage again = PairingMessage::decode(text);
        FUZZ_CHECK(decoded.has_value(), "decode accepted what tryDecode refused");
        FUZZ_CHECK(again == *decoded, "the two decoders read different values");
    } catch (const codec::DecodeError&) {
        threw = true;
    }
    FUZZ_CHECK(threw != decoded.has_value(), "tryDecode and decode disagree");
    if (!decoded) return 0;

    // No numbers travel in pairing messages: encoding cannot fail.
    const std::string encoded = decoded->encode();
    const std::optional<PairingMessage> reread = PairingMessage::tryDecode(encoded);
    FUZZ_CHECK(reread.has_value(), "our own encoding does not decode");
    FUZZ_CHECK(*reread == *decoded, "encode then decode changed the message");
    FUZZ_CHECK(reread->encode() == encoded, "encoding is not stable across a round trip");
    FUZZ_CHECK(reread->caseName() == decoded->caseName(), "the case changed");

    // The reason is free text; only an exact match names a rejection, and that names it back.
    if (const auto* rejected = decoded->get<PairingMessage::rejected>()) {
        if (auto r = rejected->rejection()) FUZZ_CHECK(rawValue(*r) == rejected->reason, "rejection raw value");
    }
    return 0;
}
