/*
 * Holds the two Unicode text helpers that need ICU; both take UTF-8 and work on it as UTF-16.
 */
#include "audio/CallText.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace brevanto::audio {

std::string lowered(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

bool containsIgnoringCase(const std::string& text, std::string_view part) {
    if (part.empty()) return false;
    // Both sides are case folded rather than lower-cased, so "STRASSE" is found in "Hauptstraße":
    // ß folds to "ss".
    auto folded = icu::UnicodeString::fromUTF8(text).foldCase(U_FOLD_CASE_DEFAULT);
    auto wanted = icu::UnicodeString::fromUTF8(icu::StringPiece(part.data(), std::int32_t(part.size())))
                      .foldCase(U_FOLD_CASE_DEFAULT);
    return folded.indexOf(wanted) >= 0;
}

}  // namespace brevanto::audio
