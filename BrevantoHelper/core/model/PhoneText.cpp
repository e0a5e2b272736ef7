/*
 * Turns text into two short forms: a prefix cut at character boundaries, and the host of a link
 * made printable. The two functions share no state and report no errors: the first falls back to a
 * coarser unit, the second answers "?".
 */
#include "core/model/PhoneText.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cctype>
#include <memory>

namespace brevanto {

std::string firstCharacters(std::string_view text, std::size_t count) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::int32_t end = unicode.length();
    if (U_SUCCESS(status) && breaks) {
        breaks->setText(unicode);
        // first() is 0, so a `count` of 0 gives an empty string.
        std::int32_t boundary = breaks->first();
        for (std::size_t taken = 0; taken < count; ++taken) {
            const std::int32_t next = breaks->next();
            // The text ran out before `count`; `boundary` already stands at its end, so the whole
            // text is kept.
            if (next == icu::BreakIterator::DONE) break;
            boundary = next;
        }
        end = boundary;
    } else {
        // Without ICU's data, code points are the next best unit.
        std::int32_t index = 0;
        for (std::size_t taken = 0; taken < count && index < unicode.length(); ++taken) {
            // Steps over a surrogate pair as one, but can part a combining mark from its letter.
            index = unicode.moveIndex32(index, 1);
        }
        end = index;
    }
    std::string out;
    unicode.tempSubString(0, end).toUTF8String(out);
    return out;
}

std::string linkHost(std::string_view text) {
    const auto isAlpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    if (text.empty() || !isAlpha(text.front())) return "?";
    std::size_t i = 1;
    while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
        ++i;
    }
    if (i >= text.size() || text[i] != ':') return "?";
    std::string_view rest = text.substr(i + 1);
    if (rest.substr(0, 2) != "//") return "?";
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Must come before the port is cut: "user:pw@host:80" would otherwise give "user". The last
    // '@' counts, so "a@b@host" gives "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    // Brackets shield the colons of an IPv6 address: "[::1]:80" gives "::1".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return "?";
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return "?";

    // '%' is kept so that existing escapes aren't encoded twice, ':' for IPv6 hosts.
    static constexpr std::string_view kKept = "-._~!$&'()*+,;=%:";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : host) {
        if (isAlpha(c) || isDigit(c) || kKept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            // Unsigned, since a negative char would index before `kHex`. A space, 0x20, becomes
            // "%20".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace brevanto
