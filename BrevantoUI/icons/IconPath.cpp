/*
 * Turns path texts into Qt paths and draws icons with them. A text is parsed and converted once,
 * then kept in grid units in a process-wide cache; each request gets its own copy, scaled and
 * moved to the target rectangle. drawIcon and iconPaths both walk an icon's layers this way, one
 * painting them and the other merging them, and IconView paints through drawIcon.
 */
#include "icons/IconPath.h"

#include <QPainter>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "style/Environment.h"
#include "style/QtStyle.h"

namespace brevanto {
namespace {

// The map is touched only with the mutex held. Its paths are unscaled, so one entry serves all
// sizes of an icon.
struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, QPainterPath> paths;
};

Cache& cache() {
    static Cache* instance = new Cache;  // never destroyed: painting may run during exit
    return *instance;
}

// The parsed path of a text in grid units, parsed under the lock on first use.
QPainterPath cachedPath(const std::string& text) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    auto it = c.paths.find(text);
    if (it == c.paths.end()) it = c.paths.emplace(text, toPainterPath(parseIconPath(text))).first;
    // Copied out while the lock is held, so the caller's path does not depend on the map
    // afterwards.
    return it->second;
}

QPainterPath placed(const QPainterPath& grid, const QRectF& rect) {
    const double s = std::min(rect.width(), rect.height()) / 24.0;
    QTransform transform;
    transform.translate(rect.left(), rect.top());
    // Points are scaled first and then moved, although the calls read the other way round: for a
    // 48 by 36 rectangle at (10, 20) the scale is 1.5, and grid point (12, 12) lands on (28, 38).
    transform.scale(s, s);
    return transform.map(grid);
}

}  // namespace

QPainterPath toPainterPath(const PathData& data) {
    QPainterPath path;
    for (const PathElement& e : data) {
        switch (e.kind) {
        case PathElement::Kind::move:
            path.moveTo(e.points[0].x, e.points[0].y);
            break;
        case PathElement::Kind::line:
            path.lineTo(e.points[0].x, e.points[0].y);
            break;
        case PathElement::Kind::curve:
            path.cubicTo(e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x, e.points[2].y);
            break;
        case PathElement::Kind::close:
            path.closeSubpath();
            break;
        }
    }
    // Qt's default is the odd-even rule, which would leave holes where subpaths overlap.
    path.setFillRule(Qt::WindingFill);
    return path;
}

QPainterPath IconPath::path(const QRectF& rect) const { return placed(cachedPath(data_), rect); }

std::size_t IconPath::cacheSize() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.paths.size();
}

IconPaths iconPaths(Icon icon, double size) {
    IconPaths out;
    // addPath brings over the outlines but not their fill rule, so the merged path needs its own.
    out.fill.setFillRule(Qt::WindingFill);
    double width = 1.5;
    const QRectF square(0, 0, size, size);
    for (const IconStroke& layer : IconStroke::layers(icon)) {
        const QPainterPath path = IconPath(std::string(layer.path)).path(square);
        if (layer.fill) out.fill.addPath(path);
        if (layer.stroke) {
            out.stroke.addPath(path);
            width = layer.width;
        }
    }
    // Grid units to target units: 1.5 at size 16 becomes 1.
    out.lineWidth = size * width / 24.0;
    return out;
}

void drawIcon(QPainter& painter, Icon icon, const QRectF& rect, const QColor& colour) {
    const double size = std::min(rect.width(), rect.height());
    // IconPath::path anchors at the top-left corner, so the centring happens here: a 30 by 20
    // rectangle gives a square of 20 starting 5 from the left.
    const QRectF square(rect.center().x() - size / 2, rect.center().y() - size / 2, size, size);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (const IconStroke& layer : IconStroke::layers(icon)) {
        const QPainterPath path = IconPath(std::string(layer.path)).path(square);
        if (layer.fill) painter.fillPath(path, colour);
        if (layer.stroke) {
            QPen pen(colour, layer.width * size / 24.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            pen.setMiterLimit(10);
            painter.strokePath(path, pen);
        }
    }
    painter.restore();
}

IconView::IconView(Icon icon, double size, QWidget* parent) : QWidget(parent), icon_(icon), size_(size) {
    KitAccessible::install();
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // A fractional size is rounded up, and paintEvent fills the whole widget, so 14.5 is drawn as
    // 15.
    const int side = static_cast<int>(std::ceil(size));
    setFixedSize(side, side);
}

void IconView::setIcon(Icon icon) {
    icon_ = icon;
    update();
}

void IconView::setColour(const Color& colour) {
    colour_ = colour;
    update();
}

QSize IconView::sizeHint() const {
    const int side = static_cast<int>(std::ceil(size_));
    return {side, side};
}

void IconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The colour is resolved at each paint, so a changed appearance needs just a repaint.
    drawIcon(painter, icon_, QRectF(rect()), toQColor(colour_, appearanceOf(this)));
}

}  // namespace brevanto
