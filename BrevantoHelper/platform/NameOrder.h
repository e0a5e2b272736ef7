#pragma once

#include <functional>
#include <string_view>

namespace brevanto {

// The order in which people expect names listed: the user's collation, case ignored, digits
// by their numeric value ("App 2" before "App 10"). A process without a locale (a service, a
// container, CI) gets ICU's "en_US_POSIX", whose order puts every capital before every small
// letter even when case is ignored; it sorts by the root collation instead. Without the
// collation library, names compare byte by byte.
using NameLess = std::function<bool(std::string_view, std::string_view)>;
NameLess userNameOrder();

}  // namespace brevanto
