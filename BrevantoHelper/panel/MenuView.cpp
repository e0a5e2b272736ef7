#include "panel/MenuView.h"

#include <QBoxLayout>
#include <QDesktopServices>
#include <QImage>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QUrl>
#include <QWindow>
#include <cassert>
#include <cmath>

#include "animation/FrameTicker.h"
#include "controls/Painting.h"
#include "core/app/PanelModel.h"
#include "panel/LavaBackdrop.h"
#include "panel/MenuRules.h"
#include "panel/PairingCard.h"
#include "panel/PanelParts.h"
#include "panel/PermissionsSection.h"
#include "panel/SettingsCards.h"
#include "panel/SwitchTiles.h"
#include "core/ports/AppInfo.h"
#include "platform/Preferences.h"
#include "style/Environment.h"
#include "style/QtStyle.h"
#include "text/StringTable.h"

namespace brevanto {

namespace {

constexpr Appearance kDark = Appearance::darkAqua;
const QColor kClosedBackground(0x17, 0x1A, 0x24);

// Layouts, and their items for the widgets in them, keep the height they last worked out for a
// width, and only drop it once Qt's queued layout requests run. The panel measures at once
// after a change (rows added, a fold moved a frame), so it drops them all first.
void invalidateAll(QLayout* layout) {
    layout->invalidate();
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QLayout* inner = item->layout()) {
            invalidateAll(inner);
        } else if (QWidget* widget = item->widget(); widget && widget->layout()) {
            widget->updateGeometry();
            invalidateAll(widget->layout());
        }
    }
}

QPainterPath panelShape(const QRectF& rect) { return roundedPath(rect, MenuView::kCornerRadius); }

}  // namespace

// Drawn over everything: clears whatever a scrolled section painted outside the rounded
// corners, then strokes the border inside the edge.
class PanelOverlay : public QWidget {
public:
    explicit PanelOverlay(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The open panel repaints under the overlay ten times a second: the corner path and the
        // border are made once per size, since stroking the whole outline costs more than
        // everything else on a frame and spreads over Qt's pool threads.
        const qreal ratio = devicePixelRatioF();
        if (size() != madeFor_ || ratio != madeAt_) {
            madeFor_ = size();
            madeAt_ = ratio;
            const QRectF bounds(rect());
            outside_ = QPainterPath();
            outside_.addRect(bounds);
            outside_ = outside_.subtracted(panelShape(bounds));
            border_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
            border_.setDevicePixelRatio(ratio);
            border_.fill(Qt::transparent);
            QPainter stroke(&border_);
            stroke.setRenderHint(QPainter::Antialiasing);
            strokeInside(stroke, bounds, MenuView::kCornerRadius, QColor(255, 255, 255, qRound(0.09 * 255)), 1);
        }
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillPath(outside_, Qt::black);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawImage(QPointF(0, 0), border_);
    }

private:
    QSize madeFor_;
    qreal madeAt_ = 0;
    QPainterPath outside_;
    QImage border_;
};

ConnectionDot::ConnectionDot(QWidget* parent) : QWidget(parent) { setFixedSize(7, 7); }

void ConnectionDot::setConnected(bool connected) {
    if (connected == connected_) return;
    connected_ = connected;
    update();
}

void ConnectionDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF dot(0, 0, 7, 7);
    if (connected_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(toQColor(Palette::positive(), kDark));
        painter.drawEllipse(dot);
    } else {
        // A ring 1.5 wide whose outer edge is the dot's edge.
        QPen pen(toQColor(Palette::muted(), kDark), 1.5);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(dot.adjusted(0.75, 0.75, -0.75, -0.75));
    }
}

MenuView::MenuView(std::shared_ptr<PanelModel> model, QWidget* parent) : MenuView(std::move(model), Options{}, parent) {}

MenuView::MenuView(std::shared_ptr<PanelModel> model, Options options, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), options_(std::move(options)) {
    assert(model_ && model_->panelLoop()->isCurrent());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Everything inside draws dark and animates on the main loop's clock.
    ticker_ = FrameTicker::create(model_->panelLoop());
    setFrameTicker(this, ticker_);
    setAppearance(this, kDark);
    if (!options_.reduceMotion) {
        if (auto preferences = model_->preferences()) {
            options_.reduceMotion = [preferences] { return preferences->reducesMotion(); };
        }
    }
    backdrop_ = std::make_unique<LavaBackdrop>(model_->panelLoop(), DeepBackdrop::Mood::mac, options_.reduceMotion);
    build();
    observe();
    if (*model_->panelOpen) startBackdrop();
    resize(sizeHint());
    scheduleRefresh();
}

MenuView::~MenuView() {
    subscriptions_.clear();
    backdrop_->stop();
}

void MenuView::build() {
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(false);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);

    content_ = new QWidget;
    content_->setAutoFillBackground(false);
    auto* stack = new QVBoxLayout(content_);
    // Sections set their own sides, so rows whose highlight reaches beyond them can.
    stack->setContentsMargins(0, kPaddingTop, 0, kPaddingBottom);
    stack->setSpacing(kSpacing);
    const StringTable& strings = StringTable::main();

    // 1. The product word and the connection line.
    auto* header = new QWidget(content_);
    auto* headerStack = new QVBoxLayout(header);
    headerStack->setContentsMargins(0, 0, 0, 0);
    headerStack->setSpacing(5);
    headerStack->addWidget(new PanelLabel(QStringLiteral("Brevanto"), TextStyle::title(22), Palette::ink(), header));
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(7);
    connectionDot_ = new ConnectionDot(header);
    connectionText_ = new PanelLabel(qtext(strings.lookup("No iPhone connected")), TextStyle::caption12(),
                                     Palette::subtle(), header);
    line->addWidget(connectionDot_, 0, Qt::AlignVCenter);
    line->addWidget(connectionText_, 1, Qt::AlignVCenter);
    headerStack->addLayout(line);
    addInset(stack, header, kPaddingSide + 4);
    sections_.emplace_back("header", header);

    // 2. The pairing request.
    pairing_ = new PairingCard(model_->panelLoop(), content_);
    pairing_->onDecline = [this] { declinePairing(); };
    pairing_->onAllow = [this] { allowPairing(); };
    addInset(stack, pairing_, kPaddingSide);
    sections_.emplace_back("pairing", pairing_);

    // 3. The switches and actions.
    tiles_ = new SwitchTiles(content_);
    tiles_->onSwitch = [this](const SwitchState& state) { tap(state); };
    tiles_->onAction = [this](MacAction action) { model_->perform(action); };
    addInset(stack, tiles_, kPaddingSide);
    sections_.emplace_back("tiles", tiles_);

    // 4. What the helper is not yet allowed to do.
    permissions_ = new PermissionsSection(content_);
    permissions_->onAllowAccessibility = [this] { model_->promptForAccessibility(); };
    permissions_->onAllowPlayer = [this](Player player) { requestPlayerAccess(player); };
    addInset(stack, permissions_, kPaddingSide);
    sections_.emplace_back("permissions", permissions_);

    // 5. An available update.
    update_ = new UpdateCard(content_);
    update_->onInstall = [this] { model_->checkForUpdatesNow(); };
    addInset(stack, update_, kPaddingSide);
    sections_.emplace_back("update", update_);

    // 6. The paired phones.
    devices_ = new DevicesCard(content_);
    devices_->onToggle = [this] { setDevicesOpen(!devicesOpen_, true); };
    devices_->onRemove = [this](const std::string& id) { model_->forget(id); };
    devices_->body()->onHeightChanged = [this] { measure(); };
    addInset(stack, devices_, kPaddingSide);
    sections_.emplace_back("devices", devices_);

    // 7. The settings.
    settings_ = new SettingsCard(content_);
    settings_->onToggle = [this] { setSettingsOpen(!settingsOpen_, true); };
    settings_->onOpensAtLogin = [this](bool on) { model_->setOpensAtLogin(on); };
    settings_->onAllowNewPhones = [this](bool on) { model_->setAllowNewPhones(on); };
    settings_->onCoverLookup = [this](bool on) { model_->setCoverLookup(on); };
    settings_->onCheckUpdates = [this](bool on) { model_->setCheckUpdates(on); };
    settings_->onRevealLog = [this] { model_->revealLog(); };
    settings_->onCheckNow = [this] { model_->checkForUpdatesNow(); };
    settings_->body()->onHeightChanged = [this] { measure(); };
    addInset(stack, settings_, kPaddingSide);
    sections_.emplace_back("settings", settings_);

    // 8. The promotion list, its arrows in the card's padding.
    auto* promotionCard = new Card(content_);
    promotion_ = new MoreFromZentrovia(model_->defaults(), [this](const std::string& url) { openLink(url); },
                                       promotionCard);
    promotionCard->addRow(promotion_, MoreFromZentrovia::kArrowOutset);
    addInset(stack, promotionCard, kPaddingSide);
    sections_.emplace_back("promotion", promotionCard);

    // 9. Quit: its 4 points of padding lie inside the stack's width, so its text lines up with
    // the cards' rows.
    quit_ = new QuitRow(options_.terminate, content_);
    addInset(stack, quit_, kPaddingSide);
    sections_.emplace_back("quit", quit_);

    scroll_->setWidget(content_);
    // The scroll area makes its content paint a background; the panel draws its own.
    content_->setAutoFillBackground(false);
    overlay_ = new PanelOverlay(this);
    overlay_->raise();
}

void MenuView::observe() {
    QPointer<MenuView> self(this);
    auto changed = [self](const auto&) {
        if (self) self->scheduleRefresh();
    };
    PanelModel& m = *model_;
    subscriptions_.push_back(m.pairing.subscribe(changed));
    subscriptions_.push_back(m.devices.subscribe(changed));
    subscriptions_.push_back(m.connected.subscribe(changed));
    subscriptions_.push_back(m.accessibilityTrusted.subscribe(changed));
    subscriptions_.push_back(m.playerAccess.subscribe(changed));
    subscriptions_.push_back(m.installedPlayers.subscribe(changed));
    subscriptions_.push_back(m.opensAtLogin.subscribe(changed));
    subscriptions_.push_back(m.allowNewPhones.subscribe(changed));
    subscriptions_.push_back(m.coverLookup.subscribe(changed));
    subscriptions_.push_back(m.checkUpdates.subscribe(changed));
    subscriptions_.push_back(m.update.subscribe(changed));
    subscriptions_.push_back(m.switchStates.subscribe(changed));
    subscriptions_.push_back(m.panelOpen.subscribe([self](bool open) {
        if (self) self->panelOpenChanged(open);
    }));
}

void MenuView::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QPointer<MenuView> self(this);
    model_->panelLoop()->post([self] {
        if (!self) return;
        self->refreshPending_ = false;
        self->refresh();
    });
}

// Only changes reach here, never the first value: every opening shows both folds closed and
// the next app of the promotion list.
void MenuView::panelOpenChanged(bool open) {
    if (open) {
        setDevicesOpen(false, false);
        setSettingsOpen(false, false);
        promotion_->panelOpened();
        startBackdrop();
    } else {
        backdrop_->stop();
    }
    update();
    scheduleRefresh();
}

void MenuView::startBackdrop() {
    QPointer<MenuView> self(this);
    backdrop_->start([self] {
        // A hidden or covered panel is not drawn: its frames would cost a whole repaint each.
        if (!self || !self->isVisible()) return;
        const QWindow* window = self->window()->windowHandle();
        if (window && !window->isExposed()) return;
        self->update();
    });
}

void MenuView::refresh() {
    assert(model_->panelLoop()->isCurrent());
    refreshed_ = true;
    const PanelModel& m = *model_;
    const StringTable& strings = StringTable::main();

    const auto name = menu::firstName(*m.connected);
    connectionDot_->setConnected(name.has_value());
    connectionText_->setText(name ? qtext(strings.format("Connected to %@", {*name}))
                                  : qtext(strings.lookup("No iPhone connected")));

    pairing_->setRequest(*m.pairing);
    tiles_->setTiles(switchTiles(*m.switchStates));

    permissions_->setState(*m.accessibilityTrusted, *m.installedPlayers, *m.playerAccess);
    permissions_->setVisible(menu::needsAttention(*m.accessibilityTrusted, *m.installedPlayers, *m.playerAccess));

    if (*m.update) update_->setVersion(**m.update);
    update_->setVisible(m.update->has_value());

    devices_->setDevices(*m.devices);
    devices_->setVisible(!m.devices->empty());

    settings_->setState(SettingsCard::State{*m.opensAtLogin, *m.allowNewPhones, *m.coverLookup, *m.checkUpdates,
                                            m.appInfo()->version(), m.appInfo()->build()});
    measure();
}

void MenuView::measure() {
    // A fold closing on the first opening must not size the panel from sections not yet filled.
    if (!refreshed_) return;
    QLayout* layout = content_->layout();
    invalidateAll(layout);
    const int height =
        layout->hasHeightForWidth() ? layout->totalHeightForWidth(kWidth) : layout->totalSizeHint().height();
    content_->resize(kWidth, height);
    layout->setGeometry(QRect(0, 0, kWidth, height));
    contentHeight_ = std::ceil(static_cast<double>(height));
    // The limit may have moved with the screen even when the content did not.
    if (sizeHint() == size()) return;
    updateGeometry();
    if (isWindow()) resize(sizeHint());
}

double MenuView::heightLimit() const {
    std::optional<double> screenHeight;
    if (options_.screenHeight) {
        screenHeight = options_.screenHeight();
    } else {
        QScreen* screen = this->screen();
        if (screen == nullptr) screen = QGuiApplication::primaryScreen();
        if (screen != nullptr) screenHeight = screen->availableGeometry().height();
    }
    return screenHeight ? *screenHeight - kScreenMargin : kNoScreenLimit;
}

QSize MenuView::sizeHint() const {
    const double height = std::max(0.0, std::min(heightLimit(), contentHeight_));
    return {kWidth, static_cast<int>(std::floor(height))};
}

QStringList MenuView::visibleSections() const {
    QStringList names;
    for (const auto& [name, widget] : sections_) {
        if (!widget->isHidden()) names << name;
    }
    return names;
}

QWidget* MenuView::section(const QString& name) const {
    for (const auto& [sectionName, widget] : sections_) {
        if (sectionName == name) return widget;
    }
    return nullptr;
}

void MenuView::openLink(const std::string& url) {
    if (options_.openLink) {
        options_.openLink(url);
    } else {
        QDesktopServices::openUrl(QUrl(qtext(url)));
    }
    model_->setWantsPanelClosed(true);
}

void MenuView::setDevicesOpen(bool open, bool animated) {
    devicesOpen_ = open;
    devices_->setOpen(open, animated);
}

void MenuView::setSettingsOpen(bool open, bool animated) {
    settingsOpen_ = open;
    settings_->setOpen(open, animated);
}

// A switch that first needs a permission asks for it; any other flips. The answer shows up
// later in the model's switch states.
void MenuView::tap(const SwitchState& state) {
    if (state.needsPermission) {
        model_->allowSwitch(state.id);
        return;
    }
    model_->setSwitch(state.id, !state.on);
}

void MenuView::requestPlayerAccess(Player player) { model_->requestAccess(player); }

void MenuView::declinePairing() { model_->declinePairing(); }

// The card stays until the server ends the pairing.
void MenuView::allowPairing() { model_->allowPairing(); }

void MenuView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (*model_->panelOpen) {
        // Drawn at one pixel per point and smoothed up on denser screens. A plain copy of the
        // whole rectangle: the overlay clears the rounded corners, and an antialiased path
        // filled with the image costs ten times as much and wakes Qt's pool threads each frame.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(rect(), backdrop_->frame(size()));
    } else {
        painter.fillPath(panelShape(QRectF(rect())), kClosedBackground);
    }
}

void MenuView::resizeEvent(QResizeEvent*) {
    scroll_->setGeometry(rect());
    overlay_->setGeometry(rect());
}

void MenuView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) model_->refreshPermissions();
}

}  // namespace brevanto
