#pragma once

#include <string>

namespace brevanto {

enum class FontWeight { light = 300, regular = 400, medium = 500 };

// The system text style whose scaling a size follows. There is no dynamic type here, so it
// is kept as data only.
enum class TextRole { largeTitle, title, headline, body, callout, footnote, caption };

// A type style: family, size in points, weight, letter spacing in ems.
struct TextStyle {
    std::string family;
    double size = 13;
    FontWeight weight = FontWeight::regular;
    double trackingEm = 0;
    TextRole relativeTo = TextRole::body;

    // Letter spacing in points.
    double tracking() const { return trackingEm * size; }
    // A copy at `by` times the size; the tracking scales with it.
    TextStyle scaled(double by) const;
    TextStyle withWeight(FontWeight other) const;

    bool operator==(const TextStyle&) const = default;

    static const TextStyle& body15();
    static const TextStyle& body15Medium();
    static const TextStyle& body16();
    static const TextStyle& body14();
    static const TextStyle& body14Medium();
    static const TextStyle& body13();
    static const TextStyle& body13Medium();
    static const TextStyle& caption12();
    static const TextStyle& caption12Medium();
    static const TextStyle& headline16();

    static TextStyle mono(double size);
    static TextStyle code(double size);
    static TextStyle display(double size);
    static TextStyle title(double size);
};

}  // namespace brevanto
