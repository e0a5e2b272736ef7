// Renders the UI kit to PNG pages for people to look at: kit-gallery [output folder].
#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QDir>
#include <QImage>
#include <cstdio>
#include <cstdlib>

#include "BrevantoFonts.h"
#include "Gallery.h"
#include "style/Environment.h"
#include "style/Palette.h"
#include "style/QtStyle.h"
#include "style/TextStyle.h"

// Registering application fonts leaves fontconfig's own patterns unfreed at exit (inside the
// library, for as long as the process lives); the leak checker is told to pass over them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace brevanto::gallery {

// Only darkAqua gets the dark colour; another appearance would get the light one. Both are opaque,
// so an area filled with them hides the transparent image beneath.
QColor pageBackground(Appearance appearance) {
    return appearance == Appearance::darkAqua ? QColor(0x17, 0x1A, 0x24) : QColor(0xEC, 0xEB, 0xE7);
}

// The point is the left end of the text's baseline, not its top corner. Saving and restoring the
// painter lets callers write a caption between their own pen and font changes.
void caption(QPainter& painter, QPointF at, const QString& text, Appearance appearance) {
    painter.save();
    painter.setFont(toQFont(TextStyle::caption12()));
    painter.setPen(toQColor(Palette::muted(), appearance));
    painter.drawText(at, text);
    painter.restore();
}

// Calls fill twice, for the dark column on the left and then the light one, so fill has to create
// new widgets on each call.
std::unique_ptr<QWidget> twoColumns(int width, const std::function<void(QVBoxLayout*, Appearance)>& fill,
                                    QColor (*background)(Appearance)) {
    auto page = std::make_unique<QWidget>();
    auto* row = new QHBoxLayout(page.get());
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (Appearance appearance : {Appearance::darkAqua, Appearance::aqua}) {
        // The column has no parent yet. Adding it to the row further down hands it to the page,
        // which then deletes it.
        auto* column = new QWidget;
        // Without this a plain child widget does not paint its Window colour, and the background
        // set below would not show.
        column->setAutoFillBackground(true);
        QPalette palette = column->palette();
        palette.setColor(QPalette::Window, background(appearance));
        column->setPalette(palette);
        setAppearance(column, appearance);
        column->setFixedWidth(width);
        auto* layout = new QVBoxLayout(column);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(10);
        fill(layout, appearance);
        // The stretch takes up spare height, so the content of a shorter column stays at the top.
        layout->addStretch(1);
        row->addWidget(column);
    }
    return page;
}

}  // namespace brevanto::gallery

int main(int argc, char** argv) {
    using namespace brevanto;
    // A gallery needs no screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    BrevantoFonts::registerFonts();

    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("kit-gallery");
    // mkpath also creates missing parent folders and succeeds when the folder exists, so a second
    // run writes over the earlier pages.
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "kit-gallery: cannot create %s\n", qPrintable(out));
        return 1;
    }

    // Page names have to differ across the four groups, since a repeated name would overwrite the
    // earlier picture.
    std::vector<gallery::Page> pages;
    for (auto& page : gallery::stylePages()) pages.push_back(std::move(page));
    for (auto& page : gallery::iconPages()) pages.push_back(std::move(page));
    for (auto& page : gallery::controlPages()) pages.push_back(std::move(page));
    for (auto& page : gallery::phonePages()) pages.push_back(std::move(page));

    for (const auto& page : pages) {
        auto widget = page.build();
        widget->setAttribute(Qt::WA_DontShowOnScreen);
        widget->show();
        // A page with a layout takes its size from its content; one without keeps the size it
        // already has.
        if (widget->layout() != nullptr) widget->adjustSize();
        QApplication::processEvents();
        const qreal dpr = 2;
        // The image is measured in pixels and the widget in points: a 640 by 900 page gives 1280
        // by 1800. The ratio set next makes the painter scale to match.
        QImage image(widget->size() * dpr, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        widget->render(&image);
        const QString file = QDir(out).filePath(QString::fromStdString(page.name) + ".png");
        // The first failure ends the run with 1, and the pages already written stay on disk.
        if (!image.save(file)) {
            std::fprintf(stderr, "kit-gallery: cannot write %s\n", qPrintable(file));
            return 1;
        }
        std::printf("%s\n", qPrintable(file));
    }
    return 0;
}
