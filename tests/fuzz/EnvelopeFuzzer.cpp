// Any frame payload a phone can send to the control port: decoding never crashes, the throwing
// and non-throwing decoders agree, and whatever decodes re-encodes and decodes to the same value.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "wire/Message.h"

using namespace brevanto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::optional<Envelope> decoded = tryDecodeEnvelope(text);
    bool threw = false;
    try {
        const Envelope again = decodeEnvelope(text);
        FUZZ_CHECK(decoded.has_value(), "decodeEnvelope accepted what tryDecodeEnvelope refused");
        FUZZ_CHECK(again == *decoded, "the two decoders read different values");
    } catch (const codec::DecodeError&) {
        threw = true;
    }
    // Any other exception escapes and ends the run: receivers only expect DecodeError.
    FUZZ_CHECK(threw != decoded.has_value(), "tryDecodeEnvelope and decodeEnvelope disagree");
    // The quick text reader accepts only what the parsed document accepts, with the same value.
    if (const std::optional<Envelope> quick = codec::detail::readWholeText<Envelope>(text)) {
        try {
            const codec::JsonDocument doc = codec::JsonDocument::parse(text);
            FUZZ_CHECK(*quick == codec::Codec<Envelope>::read(doc.root(), codec::CodingPath()),
                       "the quick reader and the document read different values");
        } catch (const codec::DecodeError&) {
            FUZZ_CHECK(false, "the quick reader accepted what the document refuses");
        }
    }
    if (!decoded) return 0;

    // JSON has no NaN or infinity, and Float fields refuse what overflows a float, so a decoded
    // envelope always encodes.
    const std::optional<std::string> encoded = tryEncode(*decoded);
    FUZZ_CHECK(encoded.has_value(), "a decoded envelope does not encode (a non-finite number got in?)");

    const std::optional<Envelope> reread = tryDecodeEnvelope(*encoded);
    FUZZ_CHECK(reread.has_value(), "our own encoding does not decode");
    FUZZ_CHECK(*reread == *decoded, "encode then decode changed the envelope");
    // Equality is memberwise, so a NaN would make the line above fail; the text must be stable too.
    FUZZ_CHECK(tryEncode(*reread) == encoded, "encoding is not stable across a round trip");
    return 0;
}
