// ICU's collation and regular expressions (libicui18n), opened on the first sort or title
// match: its relocations alone keep about a megabyte resident in a helper that never sorts.
// The C entry points carry ICU's version suffix (ucol_open is ucol_open_72), so the stubs are
// named through the headers' own renaming.
#define U_EXPORT
#pragma GCC visibility push(hidden)
#include <unicode/ucol.h>
#include <unicode/uregex.h>
#include <unicode/uvernum.h>
#pragma GCC visibility pop

#include "lazy/LazyStub.h"

namespace {

brevanto::LazyLibrary& icuI18n() {
    static brevanto::LazyLibrary library("libicui18n.so." U_ICU_VERSION_SHORT, "sorting and title matching (libicui18n)");
    return library;
}

// ICU's convention: a call with an error already set does nothing.
void missing(UErrorCode* status) {
    if (status && U_SUCCESS(*status)) *status = U_UNSUPPORTED_ERROR;
}

}  // namespace

// The argument is expanded here, so the stub gets the renamed, versioned name.
#define BREVANTO_ICU_STUB(result, name, parameters, arguments, failure) \
    BREVANTO_LAZY_STUB(icuI18n(), result, name, parameters, arguments, failure)

BREVANTO_ICU_STUB(UCollator*, ucol_open, (const char* locale, UErrorCode* status), (locale, status), (missing(status), nullptr))
BREVANTO_ICU_STUB(void, ucol_close, (UCollator* collator), (collator), )
BREVANTO_ICU_STUB(void, ucol_setAttribute, (UCollator* collator, UColAttribute attribute, UColAttributeValue value, UErrorCode* status), (collator, attribute, value, status), missing(status))
BREVANTO_ICU_STUB(void, ucol_setStrength, (UCollator* collator, UCollationStrength strength), (collator, strength), )
BREVANTO_ICU_STUB(UCollationResult, ucol_strcollUTF8, (const UCollator* collator, const char* source, int32_t sourceLength, const char* other, int32_t otherLength, UErrorCode* status), (collator, source, sourceLength, other, otherLength, status), (missing(status), UCOL_EQUAL))
BREVANTO_ICU_STUB(URegularExpression*, uregex_open, (const UChar* pattern, int32_t patternLength, uint32_t flags, UParseError* where, UErrorCode* status), (pattern, patternLength, flags, where, status), (missing(status), nullptr))
BREVANTO_ICU_STUB(URegularExpression*, uregex_clone, (const URegularExpression* expression, UErrorCode* status), (expression, status), (missing(status), nullptr))
BREVANTO_ICU_STUB(void, uregex_close, (URegularExpression* expression), (expression), )
BREVANTO_ICU_STUB(void, uregex_setText, (URegularExpression* expression, const UChar* text, int32_t textLength, UErrorCode* status), (expression, text, textLength, status), missing(status))
BREVANTO_ICU_STUB(int32_t, uregex_replaceAll, (URegularExpression* expression, const UChar* replacement, int32_t replacementLength, UChar* destination, int32_t capacity, UErrorCode* status), (expression, replacement, replacementLength, destination, capacity, status), (missing(status), 0))
