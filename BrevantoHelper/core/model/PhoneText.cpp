#include "core/model/PhoneText.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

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
        std::int32_t boundary = breaks->first();
        for (std::size_t taken = 0; taken < count; ++taken) {
            const std::int32_t next = breaks->next();
            if (next == icu::BreakIterator::DONE) break;
            boundary = next;
        }
        end = boundary;
    } else {
        // Without ICU's data, code points are the next best unit.
        std::int32_t index = 0;
        for (std::size_t taken = 0; taken < count && index < unicode.length(); ++taken) {
            index = unicode.moveIndex32(index, 1);
        }
        end = index;
    }
    std::string out;
    unicode.tempSubString(0, end).toUTF8String(out);
    return out;
}

}  // namespace brevanto
