#include "KitTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QPainter>
#include <cmath>

#include "BrevantoFonts.h"
#include "QtTestApp.h"

// Registering application fonts leaves fontconfig's own patterns unfreed at exit (inside the
// library, for as long as the process lives); the leak checker is told to pass over them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace brevanto::testing {
namespace {

// Every test of the kit runs with the application object made and the kit's fonts registered,
// so sizes measured in one test match the next.
class KitEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        qtTestApp();
        BrevantoFonts::registerFonts();
    }
};

[[maybe_unused]] const auto* kEnvironment = ::testing::AddGlobalTestEnvironment(new KitEnvironment);

}  // namespace

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brevanto-ui-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

QImage renderWidget(QWidget& widget, qreal dpr) {
    widget.ensurePolished();
    QImage image(widget.size() * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool closeTo(QColor actual, QColor expected, int tolerance) {
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance &&
           std::abs(actual.alpha() - expected.alpha()) <= tolerance;
}

}  // namespace brevanto::testing
