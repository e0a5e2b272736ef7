/*
 * Builds the comparison used to sort names: an ICU collator when one can be set up, plain byte
 * order otherwise.
 */
#include "platform/NameOrder.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace brevanto {

NameLess userNameOrder() {
    // ICU's C interface, so its collation library is opened only when a sort needs it.
    const char* locale = uloc_getDefault();
    if (std::strcmp(locale, "en_US_POSIX") == 0) locale = "";
    UErrorCode status = U_ZERO_ERROR;
    // Shared because std::function copies its target: all copies of the comparison use one
    // collator, closed with the last.
    std::shared_ptr<UCollator> collator(ucol_open(locale, &status), [](UCollator* c) {
        if (c) ucol_close(c);
    });
    if (collator) {
        ucol_setAttribute(collator.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
        // Secondary strength ignores case but still tells accents apart.
        ucol_setStrength(collator.get(), UCOL_SECONDARY);
    }
    // ICU calls leave a failed status as it is, so this one check covers opening and the numeric
    // setting.
    if (U_FAILURE(status) || !collator) {
        return [](std::string_view a, std::string_view b) { return a < b; };
    }
    return [collator](std::string_view a, std::string_view b) {
        UErrorCode compared = U_ZERO_ERROR;
        return ucol_strcollUTF8(collator.get(), a.data(), static_cast<std::int32_t>(a.size()), b.data(),
                                static_cast<std::int32_t>(b.size()), &compared) == UCOL_LESS;
    };
}

}  // namespace brevanto
