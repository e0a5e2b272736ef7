#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <ostream>
#include <string>

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace brevanto::testing {

// A temporary folder, removed with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The widget drawn into a transparent ARGB image at the given device pixel ratio.
QImage renderWidget(QWidget& widget, qreal dpr = 1);

// True when the two colours differ by at most `tolerance` in every channel.
bool closeTo(QColor actual, QColor expected, int tolerance = 3);

}  // namespace brevanto::testing
