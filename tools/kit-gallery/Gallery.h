#pragma once

#include <QPainter>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "style/Appearance.h"

class QVBoxLayout;

namespace brevanto::gallery {

// One PNG of the gallery: a widget tree built fresh for the render.
struct Page {
    std::string name;
    std::function<std::unique_ptr<QWidget>()> build;
};

// A widget that draws itself with a function; for pages of swatches and text samples.
class PaintedPage : public QWidget {
public:
    PaintedPage(QSize size, std::function<void(QPainter&)> paint) : paint_(std::move(paint)) { resize(size); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paint_(painter);
    }

private:
    std::function<void(QPainter&)> paint_;
};

// The page background for an appearance: the panel's flat dark, or a light sheet.
QColor pageBackground(Appearance appearance);
// A caption in the page's muted colour.
void caption(QPainter& painter, QPointF at, const QString& text, Appearance appearance);

// A page of two columns, dark then light, each `width` wide on `background` (the page's own by
// default) and filled by `fill`.
std::unique_ptr<QWidget> twoColumns(int width, const std::function<void(QVBoxLayout*, Appearance)>& fill,
                                    QColor (*background)(Appearance) = pageBackground);

std::vector<Page> stylePages();
std::vector<Page> iconPages();
std::vector<Page> controlPages();
std::vector<Page> phonePages();

}  // namespace brevanto::gallery
