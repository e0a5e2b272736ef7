// Base64 as the codec reads and writes it for keys, nonces, covers and icons: the decoder
// accepts exactly what a plain reference decoder of the standard alphabet accepts (padding
// only at the end, length a multiple of four) and reads the same bytes; whatever it reads
// encodes back to the same text but for the unused low bits of the last character; and any
// bytes encode to text that decodes to them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "wire/Codec.h"

using namespace brevanto;

namespace {

int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<codec::Bytes> reference(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;
    codec::Bytes out;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int v = valueOf(text[i]);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | std::uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(std::uint8_t(bits >> count));
        }
    }
    return out;
}

bool isAlphabet(char c) { return valueOf(c) >= 0 || c == '='; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::optional<codec::Bytes> decoded = codec::base64Decode(text);
    const std::optional<codec::Bytes> expected = reference(text);
    FUZZ_CHECK(decoded.has_value() == expected.has_value(), "the decoder and the reference disagree on acceptance");
    if (decoded) {
        FUZZ_CHECK(*decoded == *expected, "the decoder read other bytes than the reference");
        const std::string again = codec::base64Encode(*decoded);
        FUZZ_CHECK(again.size() == text.size(), "re-encoding changed the length");
        // Only the last data character may differ, in the bits no byte uses.
        std::size_t last = text.size();
        while (last > 0 && text[last - 1] == '=') --last;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i + 1 != last) FUZZ_CHECK(again[i] == text[i], "re-encoding changed more than the unused bits");
        }
        FUZZ_CHECK(codec::base64Decode(again) == decoded, "the re-encoded text reads other bytes");
    }

    const std::string encoded = codec::base64Encode(std::span<const std::uint8_t>(data, size));
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4, "the encoding has the wrong length");
    for (char c : encoded) FUZZ_CHECK(isAlphabet(c), "the encoding left the alphabet");
    const std::optional<codec::Bytes> back = codec::base64Decode(encoded);
    FUZZ_CHECK(back && *back == codec::Bytes(data, data + size), "encoded bytes do not decode to themselves");
    return 0;
}
