#include "icons/PathData.h"

#include <charconv>
#include <cmath>

namespace brevanto {
namespace {

std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t end = text.find(' ', i);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > i) out.push_back(text.substr(i, stop - i));
        i = stop + 1;
    }
    return out;
}

}  // namespace

// from_chars never looks at the locale, unlike strtod: the application object sets the locale
// from the environment, and a comma-decimal locale would silently bend every icon.
double parseIconNumber(std::string_view token) {
    if (!token.empty() && token.front() == '+') {
        token.remove_prefix(1);
        // "+-1" and "++1" are not numbers.
        if (!token.empty() && (token.front() == '-' || token.front() == '+')) return 0;
    }
    double value = 0;
    const char* end = token.data() + token.size();
    const auto result = std::from_chars(token.data(), end, value);
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) return 0;
    return value;
}

PathData parseIconPath(std::string_view text) {
    const auto t = tokens(text);
    PathData path;
    // The pair at token k and k + 1, or (0, 0) when either is missing.
    auto pair = [&t](std::size_t k) {
        if (k + 1 < t.size()) return PathPoint{parseIconNumber(t[k]), parseIconNumber(t[k + 1])};
        return PathPoint{};
    };
    std::size_t i = 0;
    while (i < t.size()) {
        const std::string_view command = t[i];
        PathElement element;
        if (command == "M" || command == "L") {
            element.kind = command == "M" ? PathElement::Kind::move : PathElement::Kind::line;
            element.points[0] = pair(i + 1);
            i += 3;
        } else if (command == "C") {
            element.kind = PathElement::Kind::curve;
            element.points[0] = pair(i + 1);
            element.points[1] = pair(i + 3);
            element.points[2] = pair(i + 5);
            i += 7;
        } else if (command == "Z") {
            element.kind = PathElement::Kind::close;
            i += 1;
        } else {
            break;
        }
        path.push_back(element);
    }
    return path;
}

}  // namespace brevanto
