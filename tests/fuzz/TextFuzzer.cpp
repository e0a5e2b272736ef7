// The helpers that shape text from a phone or the network: log cleaning, phone names, key
// labels, typed codes and the hosts of links. Whatever the bytes, each gives valid UTF-8 of
// the promised shape, and none can put a control character into a log line.

#include <fuzzer/FuzzedDataProvider.h>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "core/model/PhoneText.h"
#include "link/BrevantoServer.h"
#include "link/LogSafe.h"
#include "link/PairingInitiator.h"
#include "wire/MacControl.h"

using namespace brevanto;

namespace {

// The code points of valid UTF-8, or none when it is not.
std::optional<std::vector<UChar32>> codePoints(std::string_view text) {
    std::vector<UChar32> out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // The header has no increment because U8_NEXT moves i past the sequence it decodes, one to
    // four bytes at a time.
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative value for an ill-formed sequence, and one such sequence rejects
        // the whole text. Empty text is valid and gives an empty vector, so callers must tell that
        // apart from nullopt.
        if (c < 0) return std::nullopt;
        out.push_back(c);
    }
    return out;
}

// The second range takes in DEL and the C1 controls: U+0085 counts as a control, while U+00A0 just
// past the range does not.
bool isControl(UChar32 c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Counts the boundaries after the one at the start, so "e" followed by U+0301 is one character
// though it is two code points, and empty text gives 0.
std::size_t graphemes(std::string_view text) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    FUZZ_CHECK(U_SUCCESS(status), "no character break iterator");
    // The iterator keeps a reference to the string, so unicode must stay alive and unchanged while
    // it is walked.
    breaks->setText(unicode);
    std::size_t n = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE) ++n;
    return n;
}

// Cuts at the same boundaries that graphemes() counts and turns each piece back into UTF-8.
// Offsets are in UTF-16 units, not bytes.
std::vector<std::string> graphemeList(std::string_view text) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    FUZZ_CHECK(U_SUCCESS(status), "no character break iterator");
    breaks->setText(unicode);
    std::vector<std::string> out;
    std::int32_t start = breaks->first();
    // start must take the old end before end moves on. For "e", U+0301, "x" the pairs are 0 to 2,
    // then 2 to 3.
    for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        // toUTF8String appends to its target, so each piece first gets an empty string of its own.
        out.emplace_back();
        unicode.tempSubString(start, end - start).toUTF8String(out.back());
    }
    return out;
}

// A space with U+0301 after it is two code points and so is not blank. A tab is not blank here
// either, since its category is control.
bool isBlank(const std::string& character) {
    const auto points = codePoints(character);
    return points && points->size() == 1 && u_charType(points->front()) == U_SPACE_SEPARATOR;
}

void checkLogSafe(std::string_view text) {
    const std::string safe = logSafe(text);
    const auto points = codePoints(safe);
    FUZZ_CHECK(points.has_value(), "logSafe gave invalid UTF-8");
    for (UChar32 c : *points) FUZZ_CHECK(!isControl(c), "logSafe let a control character through");
    // The mark "…[cut]" is six code points, the ellipsis and five ASCII characters, hence the 6.
    // The limit is counted in code points, not bytes.
    FUZZ_CHECK(points->size() <= logTextLimit + 6, "logSafe kept more than its limit and the mark");
    const bool cut = points->size() > logTextLimit;
    // A cut line is longer than the limit because of its mark, so a second pass may cut it again;
    // stability is asked just of lines within the limit.
    if (!cut) FUZZ_CHECK(logSafe(safe) == safe, "logSafe is not stable");
    // Text that is not valid UTF-8 has to change, so the unchanged rule applies to valid input
    // alone, and there to text within the limit without controls.
    if (const auto in = codePoints(text)) {
        bool clean = in->size() <= logTextLimit;
        for (UChar32 c : *in) clean = clean && !isControl(c);
        if (clean) FUZZ_CHECK(safe == text, "logSafe changed clean text");
    }
}

void checkDeviceName(std::string_view text) {
    const std::string name = BrevantoServer::cleanDeviceName(text);
    const auto points = codePoints(name);
    FUZZ_CHECK(points.has_value(), "a cleaned name is not UTF-8");
    // front() and back() further down need at least one character, so this has to hold first.
    FUZZ_CHECK(!points->empty(), "a cleaned name is empty");
    for (UChar32 c : *points) {
        // Ordinary spaces are not among these categories, so a blank inside the name is allowed;
        // the ends are checked separately. Which code points count as unassigned depends on the
        // ICU in use.
        switch (u_charType(c)) {
            case U_LINE_SEPARATOR:
            case U_PARAGRAPH_SEPARATOR:
            case U_CONTROL_CHAR:
            case U_FORMAT_CHAR:
            case U_SURROGATE:
            case U_PRIVATE_USE_CHAR:
            case U_UNASSIGNED:
                FUZZ_CHECK(false, "a cleaned name kept a character it must drop");
            default:
                break;
        }
    }
    // Trimmed by characters: a blank that carries a combining mark is a character of its own.
    const std::vector<std::string> characters = graphemeList(name);
    FUZZ_CHECK(!isBlank(characters.front()) && !isBlank(characters.back()), "a cleaned name starts or ends with a blank");
    FUZZ_CHECK(characters.size() <= 40, "a cleaned name has more than 40 characters");
    // Forty characters may carry many combining marks each: past the log's limit the line is cut.
    FUZZ_CHECK(logSafe(name) == name || logSafe(name).ends_with("\xE2\x80\xA6[cut]"),
               "a cleaned name is not safe for the log");
}

void checkFirstCharacters(std::string_view text, std::size_t count) {
    const std::string first = firstCharacters(text, count);
    FUZZ_CHECK(codePoints(first).has_value(), "firstCharacters gave invalid UTF-8");
    FUZZ_CHECK(graphemes(first) <= count, "firstCharacters gave too many characters");
    if (codePoints(text)) {
        // substr stops at the end of text, so a result longer than the text compares unequal
        // instead of throwing.
        FUZZ_CHECK(text.substr(0, first.size()) == first, "firstCharacters of UTF-8 is not a prefix");
        if (graphemes(text) <= count) FUZZ_CHECK(first == text, "a short text was cut");
    }
}

void checkKeyLabel(std::string_view key, bool control, bool option, bool shift, bool command) {
    KeyCombo combo;
    combo.key = std::string(key);
    combo.control = control;
    combo.option = option;
    combo.shift = shift;
    combo.command = command;
    const std::string label = combo.label();
    const std::string bare = KeyCombo::labelForKey(key);
    // The size test comes first because the subtraction is unsigned and would wrap. With a label
    // of 5 bytes and a bare label of 3, the last 3 bytes are compared from offset 2.
    FUZZ_CHECK(label.size() >= bare.size() && label.compare(label.size() - bare.size(), bare.size(), bare) == 0,
               "a label does not end with its key's label");
    if (codePoints(key)) FUZZ_CHECK(codePoints(label).has_value(), "the label of UTF-8 is not UTF-8");
}

void checkTypedCode(std::string_view typed) {
    const std::string kept = numericCharacters(typed);
    FUZZ_CHECK(codePoints(kept).has_value(), "the kept digits are not UTF-8");
    // Characters are kept whole (a digit with a joiner after it stays one character), so it is
    // the first code point of each that must be a number.
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(kept.data(), static_cast<std::int32_t>(kept.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    FUZZ_CHECK(U_SUCCESS(status), "no character break iterator");
    breaks->setText(unicode);
    // The last boundary equals the length and has no character after it, so the loop stops before
    // reading there. Empty text starts at 0, which is already its length, and is not read at all.
    for (std::int32_t start = breaks->first(); start != icu::BreakIterator::DONE && start < unicode.length();
         start = breaks->next()) {
        // The property is wider than the digits 0 to 9: a character such as "½" has a numeric type
        // too and passes.
        FUZZ_CHECK(u_getIntPropertyValue(unicode.char32At(start), UCHAR_NUMERIC_TYPE) != U_NT_NONE,
                   "a character that is no number was kept");
    }
    // Kept in order: the result is a subsequence of the typed text.
    std::size_t at = 0;
    // Each byte is searched for after the place where the previous one matched. With "a1b2" typed
    // and "12" kept, the matches are at 1 and 3; "11" kept from "1" fails, because the second
    // search starts past the end.
    for (char c : kept) {
        at = typed.find(c, at);
        FUZZ_CHECK(at != std::string_view::npos, "the kept digits are not in the typed order");
        ++at;
    }
    FUZZ_CHECK(numericCharacters(kept) == kept, "keeping the digits twice changed them");
}

void checkLinkHost(std::string_view link) {
    const std::string host = linkHost(link);
    FUZZ_CHECK(!host.empty(), "a link's host is empty");
    static constexpr std::string_view kAllowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=%:?";
    for (char c : host) FUZZ_CHECK(kAllowed.find(c) != std::string_view::npos, "a link's host has a raw character");
    // The allowed set includes the question mark for this one result, a host that is "?" alone; in
    // a longer host it is an error.
    if (host == "?") return;
    FUZZ_CHECK(host.find('?') == std::string::npos, "a host holds a question mark");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    checkLogSafe(whole);
    checkDeviceName(whole);
    checkTypedCode(whole);
    checkLinkHost(whole);

    // The provider takes numbers and flags from the end of the data, one byte each here, and the
    // remaining text from the front. An input of 8 bytes therefore leaves its first 3 as text, and
    // a last byte of 60 gives a count of 60 % 51 = 9. When the data runs out, the count is 0 and
    // the flags are false.
    FuzzedDataProvider in(data, size);
    const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 50);
    const bool control = in.ConsumeBool(), option = in.ConsumeBool(), shift = in.ConsumeBool(),
               command = in.ConsumeBool();
    // This takes everything left, so it must come after the count and the flags.
    const std::string rest = in.ConsumeRemainingBytesAsString();
    checkFirstCharacters(rest, count);
    checkKeyLabel(rest, control, option, shift, command);
    return 0;
}
