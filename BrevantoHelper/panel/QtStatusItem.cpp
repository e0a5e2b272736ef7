#include "panel/QtStatusItem.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QIconEngine>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QRegion>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <map>
#include <vector>

#include "controls/Painting.h"
#include "core/app/PanelModel.h"
#include "panel/DesktopWindowing.h"
#include "panel/MenuView.h"
#include "panel/QtMainLoop.h"
#include "panel/TrayInk.h"

namespace brevanto {
namespace {

// An icon that answers to a theme name and paints the pixels it was given. A StatusNotifier
// host reads the name, finds the symbolic icon in the desktop's icon theme and paints it in its
// own foreground; XEmbed trays, and hosts that do not find the name, get the pixels.
class NamedIconEngine final : public QIconEngine {
public:
    NamedIconEngine(QString name, QIcon pixels) : name_(std::move(name)), pixels_(std::move(pixels)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        pixels_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return pixels_.actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return pixels_.pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        return pixels_.pixmap(size, scale, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return pixels_.availableSizes(mode, state);
    }
    QString iconName() override { return name_; }
    bool isNull() override { return pixels_.isNull(); }
    QString key() const override { return QStringLiteral("NamedIconEngine"); }
    QIconEngine* clone() const override { return new NamedIconEngine(name_, pixels_); }

private:
    QString name_;
    QIcon pixels_;
};

// The ring with a dot at its upper right, 18 points square, in the ink chosen for the tray:
// trays do not tint template images. By name it is the symbolic icon, which the trays that
// look names up recolour themselves.
QIcon statusIcon(const QColor& ink) {
    QIcon icon;
    for (int scale : {1, 2}) {
        QPixmap pixmap(18 * scale, 18 * scale);
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(ink);
        pen.setWidthF(3.1);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(2.95, 5.15, 10.1, 10.1));
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        painter.drawEllipse(QRectF(13.2, 1.1, 4.2, 4.2));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return QIcon(new NamedIconEngine(QString::fromLatin1(tray::kSymbolicIconName), icon));
}

QPalette darkPalette() {
    QPalette palette;
    const QColor background(0x17, 0x1A, 0x24);
    const QColor ink(0xEC, 0xEA, 0xE4);
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::Base, background);
    palette.setColor(QPalette::WindowText, ink);
    palette.setColor(QPalette::Text, ink);
    palette.setColor(QPalette::ButtonText, ink);
    palette.setColor(QPalette::Button, background);
    return palette;
}

class PanelWindow;

// When the tray's colours are read again after the icon is shown: an XEmbed tray embeds the
// icon a moment after it asks to be, and only then are the pixels around it the tray's.
constexpr int kInkChecksMs[] = {300, 1500, 5000};

// Hears the desktop's palette change, which a theme switch brings: the tray may have changed
// colour with it.
class PaletteWatch final : public QObject {
public:
    explicit PaletteWatch(std::function<void()> changed) : changed_(std::move(changed)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) changed_();
        return false;
    }

private:
    std::function<void()> changed_;
};

// Sees every key press of the application while a key monitor is installed.
class KeyFilter final : public QObject {
public:
    explicit KeyFilter(QtStatusItem::Impl& owner) : owner_(owner) {}
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QtStatusItem::Impl& owner_;
};

}  // namespace

struct QtStatusItem::Impl {
    std::shared_ptr<QtMainLoop> loop;
    QtStatusItem* self = nullptr;
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<QWidget> panel;
    MenuView* view = nullptr;
    std::unique_ptr<KeyFilter> keyFilter;
    std::unique_ptr<PaletteWatch> paletteWatch;
    std::function<bool()> compositing = desktop::compositing;
    bool masked = false;
    QColor ink;
    std::string title;
    std::optional<QPoint> lastActivation;
    bool hiding = false;
    MonitorToken nextToken = 1;
    std::map<MonitorToken, std::function<void()>> outsideClick;
    std::map<MonitorToken, std::function<bool(PanelKey)>> keys;

    void deactivated() {
        if (hiding || !panel->isVisible()) return;
        std::vector<std::function<void()>> handlers;
        for (auto& [token, handler] : outsideClick) handlers.push_back(handler);
        loop->runHere([&] {
            for (auto& handler : handlers) handler();
        });
    }

    bool keyPressed(QKeyEvent* event) {
        const PanelKey key = event->key() == Qt::Key_Escape ? PanelKey::escape : PanelKey::other;
        std::vector<std::function<bool(PanelKey)>> handlers;
        for (auto& [token, handler] : keys) handlers.push_back(handler);
        bool swallowed = false;
        loop->runHere([&] {
            for (auto& handler : handlers) swallowed = handler(key) || swallowed;
        });
        return swallowed;
    }

    void resized() {
        if (masked) shape();
        if (self->onResized) loop->runHere(self->onResized);
    }

    // Without a compositor the window's translucent corners would show as a square: the
    // window is cut to the panel's rounded shape instead. With one, the corners stay
    // translucent and the compositor's shadow follows the window.
    void shape() {
        masked = !compositing();
        if (!masked) {
            panel->clearMask();
            return;
        }
        const QPainterPath outline = roundedPath(QRectF(QPointF(0, 0), QSizeF(panel->size())), MenuView::kCornerRadius);
        panel->setMask(QRegion(outline.toFillPolygon().toPolygon()));
    }

    // The tray's background under the icon, from the screen's pixels where the tray says
    // where the icon is (XEmbed trays do; StatusNotifier hosts do not).
    std::optional<QColor> trayBackground() const {
        const QRect area = tray->geometry();
        if (!area.isValid() || area.isEmpty()) return std::nullopt;
        QScreen* screen = QGuiApplication::screenAt(area.center());
        if (screen == nullptr) return std::nullopt;
        const QRect onScreen = area.translated(-screen->geometry().topLeft());
        return tray::backgroundFrom(
            screen->grabWindow(0, onScreen.x(), onScreen.y(), onScreen.width(), onScreen.height()).toImage());
    }

    void refreshInk() {
        const QColor chosen = tray::choose(desktop::trayForeground(), trayBackground());
        if (chosen == ink) return;
        ink = chosen;
        tray->setIcon(statusIcon(ink));
    }
};

namespace {

bool KeyFilter::eventFilter(QObject*, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    return owner_.keyPressed(static_cast<QKeyEvent*>(event));
}

// The floating panel: frameless, above other windows, dark whatever the desktop's theme,
// sized by its content.
class PanelWindow final : public QWidget {
public:
    explicit PanelWindow(QtStatusItem::Impl& owner)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), owner_(owner) {
        setAttribute(Qt::WA_TranslucentBackground);
        setPalette(darkPalette());
        setWindowTitle(QStringLiteral("Brevanto"));
        resize(320, 300);  // the content's own size takes over at once
    }

protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::WindowDeactivate) owner_.deactivated();
        return QWidget::event(event);
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        owner_.resized();
    }

private:
    QtStatusItem::Impl& owner_;
};

}  // namespace

QtStatusItem::QtStatusItem(std::shared_ptr<PanelModel> model, std::shared_ptr<QtMainLoop> loop)
    : impl_(std::make_unique<Impl>()) {
    impl_->loop = std::move(loop);
    impl_->self = this;

    impl_->panel = std::make_unique<PanelWindow>(*impl_);
    auto* layout = new QVBoxLayout(impl_->panel.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    impl_->view = new MenuView(std::move(model), impl_->panel.get());
    layout->addWidget(impl_->view);
    layout->activate();

    impl_->keyFilter = std::make_unique<KeyFilter>(*impl_);

    impl_->tray = std::make_unique<QSystemTrayIcon>();
    impl_->refreshInk();
    impl_->tray->setToolTip(QString::fromStdString(toolTip()));
    Impl* impl = impl_.get();
    QObject::connect(impl_->tray.get(), &QSystemTrayIcon::activated, impl_->tray.get(),
                     [impl](QSystemTrayIcon::ActivationReason reason) {
                         if (reason != QSystemTrayIcon::Trigger) return;
                         impl->lastActivation = QCursor::pos();
                         impl->refreshInk();
                         if (impl->self->onActivated) impl->loop->runHere(impl->self->onActivated);
                     });
    impl_->tray->show();
    for (int ms : kInkChecksMs) QTimer::singleShot(ms, impl_->tray.get(), [impl] { impl->refreshInk(); });
    impl_->paletteWatch = std::make_unique<PaletteWatch>([impl] { impl->refreshInk(); });
    qApp->installEventFilter(impl_->paletteWatch.get());
}

QtStatusItem::~QtStatusItem() {
    if (!impl_->keys.empty()) qApp->removeEventFilter(impl_->keyFilter.get());
    qApp->removeEventFilter(impl_->paletteWatch.get());
}

void QtStatusItem::setTitle(const std::string& title) {
    impl_->title = title;
    impl_->tray->setToolTip(QString::fromStdString(toolTip()));
}

std::string QtStatusItem::toolTip() const { return "Brevanto" + impl_->title; }

bool QtStatusItem::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QWidget* QtStatusItem::panel() const { return impl_->panel.get(); }

bool QtStatusItem::panelVisible() const { return impl_->panel->isVisible(); }

void QtStatusItem::orderFront() {
    QWidget* panel = impl_->panel.get();
    impl_->shape();
    // On every workspace, like the menu bar it hangs from: asked before it maps, and again
    // after, for a window manager that only hears requests.
    desktop::keepOnAllWorkspaces(panel);
    panel->show();
    panel->raise();
    panel->activateWindow();
    desktop::keepOnAllWorkspaces(panel);
}

void QtStatusItem::setCompositingProbe(std::function<bool()> compositing) {
    impl_->compositing = std::move(compositing);
}

QColor QtStatusItem::trayInk() const { return impl_->ink; }

QIcon QtStatusItem::trayIcon() const { return impl_->tray->icon(); }

void QtStatusItem::orderOut() {
    impl_->hiding = true;
    impl_->panel->hide();
    impl_->hiding = false;
}

// Trays that report no geometry (StatusNotifier hosts, Wayland) are anchored at the click
// that opened the panel, else at the top right of the primary screen's usable area.
std::optional<StatusItemBackend::Geometry> QtStatusItem::geometry() const {
    const QRect trayRect = impl_->tray->geometry();
    QScreen* screen = nullptr;
    Rect icon;
    if (trayRect.isValid() && !trayRect.isEmpty()) {
        icon = {double(trayRect.x()), double(trayRect.y()), double(trayRect.width()), double(trayRect.height())};
        screen = QGuiApplication::screenAt(trayRect.center());
    } else if (impl_->lastActivation) {
        icon = {double(impl_->lastActivation->x()), double(impl_->lastActivation->y()), 0, 0};
        screen = QGuiApplication::screenAt(*impl_->lastActivation);
    } else if (QScreen* primary = QGuiApplication::primaryScreen()) {
        const QRect area = primary->availableGeometry();
        icon = {double(area.x() + area.width()), double(area.y()), 0, 0};
        screen = primary;
    }
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    Rect visible;
    if (screen != nullptr) {
        const QRect area = screen->availableGeometry();
        visible = {double(area.x()), double(area.y()), double(area.width()), double(area.height())};
    }
    return Geometry{icon, visible};
}

PanelSize QtStatusItem::panelSize() const {
    const QSize size = impl_->panel->size();
    return {double(size.width()), double(size.height())};
}

void QtStatusItem::movePanel(Point origin) { impl_->panel->move(qRound(origin.x), qRound(origin.y)); }

StatusItemBackend::MonitorToken QtStatusItem::addOutsideClickMonitor(std::function<void()> handler) {
    const MonitorToken token = impl_->nextToken++;
    impl_->outsideClick.emplace(token, std::move(handler));
    return token;
}

StatusItemBackend::MonitorToken QtStatusItem::addKeyMonitor(std::function<bool(PanelKey)> handler) {
    const MonitorToken token = impl_->nextToken++;
    // Key events go to the focused child, so only a filter on the application sees them all.
    if (impl_->keys.empty()) qApp->installEventFilter(impl_->keyFilter.get());
    impl_->keys.emplace(token, std::move(handler));
    return token;
}

void QtStatusItem::removeMonitor(MonitorToken token) {
    impl_->outsideClick.erase(token);
    if (impl_->keys.erase(token) > 0 && impl_->keys.empty()) qApp->removeEventFilter(impl_->keyFilter.get());
}

}  // namespace brevanto
