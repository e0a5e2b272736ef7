/*
 * Draws and runs a small carousel that shows one app from a fixed list at a time, under a header
 * with page dots. The container holds the index on show, and each change to it, from an opening,
 * an arrow or a dot, goes through one setter that updates the dots and the row together. The row
 * keeps the outgoing app beside the new one so that it can cross-fade them while painting. Links
 * leave through a callback given at construction, and the next index for an opening comes from the
 * menu rules and the user defaults. Icons and the wordmark are made on first use and kept for the
 * life of the process.
 */
#include "panel/Promotion.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <map>

#include "controls/Painting.h"
#include "core/settings/UserDefaults.h"
#include "icons/IconPath.h"
#include "panel/MenuRules.h"
#include "style/QtStyle.h"
#include "text/StringTable.h"

namespace brevanto {
namespace {

// Each palette colour here is resolved with this appearance, so the carousel looks the same
// whatever the desktop's theme.
constexpr Appearance kDark = Appearance::darkAqua;
constexpr double kWordmarkHeight = 9.8;
// The stroke that gives the wordmark's outlines their weight, in points.
constexpr double kWordmarkStroke = 0.45;
constexpr double kHeaderSpacing = 5;
constexpr int kPaddingTop = 6;
constexpr int kPaddingBottom = 6;
constexpr int kStackSpacing = 4;
// Tied to three other places: the dots_ array of 8, the app list, which the constructor indexes
// once per dot, and the 7 in step(), which is this count less one. They have to change together.
constexpr int kDotCount = 8;
constexpr int kDotTarget = 7;
constexpr int kDotSpacing = 1;
constexpr double kRowSpacing = 9;
constexpr double kRowTrailing = 20;
constexpr double kSlide = 6;

Curve stepSpring() { return Curve::spring(0.2, 0.85); }

const std::string kHome = "https://zentrovia.example/";
const std::string kHost = "zentrovia.example";
// Shared by the list entries that have no page of their own.
const std::string kAppsPage = "https://zentrovia.example/apps";

// Each icon's two gradient colours, by image name.
const std::map<std::string, std::pair<QColor, QColor>>& iconColours() {
    // The keys have to match the image names in ZentroviaApp::all(); drawAppIcon gives a name it
    // does not find here a grey gradient.
    static const std::map<std::string, std::pair<QColor, QColor>> colours{
        {"AppIconVornet", {QColor(0x2F7D6D), QColor(0x1F4E5A)}},
        {"AppIconQuelo", {QColor(0xD9822B), QColor(0xA3441F)}},
        {"AppIconSardel", {QColor(0x3A63C9), QColor(0x23307A)}},
        {"AppIconTelvan", {QColor(0x8A4FC7), QColor(0x4A2A7A)}},
        {"AppIconNorvo", {QColor(0xC23B4E), QColor(0x7A1F36)}},
        {"AppIconPavik", {QColor(0x2C9AB7), QColor(0x1B5A78)}},
        {"AppIconDromo", {QColor(0x4DA35A), QColor(0x25623A)}},
        {"AppIconBrevanto", {QColor(0xFF5A36), QColor(0xB83A22)}},
    };
    return colours;
}

QImage drawAppIcon(const std::string& image, const QString& initial) {
    // 4 * 26 = 104 pixels a side, so the icon still has pixels to spare when it is drawn 26 points
    // wide on a dense screen.
    constexpr int side = 4 * PromotionRow::kIcon;
    QImage out(side, side, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto it = iconColours().find(image);
    // The pair is copied out of the conditional, so the fallback colours outlive the temporary
    // they come from.
    const auto [from, to] = it != iconColours().end() ? it->second : std::pair{QColor(0x555555), QColor(0x333333)};
    QLinearGradient gradient(0, 0, side, side);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.fillPath(roundedPath(QRectF(0, 0, side, side), side * 0.225), gradient);
    TextStyle letter{"Outfit", side * 0.56, FontWeight::regular, 0, TextRole::title};
    painter.setFont(toQFont(letter));
    painter.setPen(Qt::white);
    painter.drawText(QRectF(0, 0, side, side), Qt::AlignCenter, initial);
    return out;
}

// The outline's width is given for a height of 1, so multiplying by the height keeps the
// proportions. An empty wordmark has width 0.
QSizeF wordmarkSize() { return {kWordmarkHeight * PanelImages::wordmark().width, kWordmarkHeight}; }

const QFont& caption() {
    static const QFont font = toQFont(TextStyle::caption12());
    return font;
}

}  // namespace

// The order gives the indexes their meaning: the dots, the carousel's shown_ and the row's app_
// all count along this list. It is built on the first call and copies kAppsPage, so that call has
// to come after this file's globals are initialised.
const std::vector<ZentroviaApp>& ZentroviaApp::all() {
    static const std::vector<ZentroviaApp> apps{
        {"Vornet", "AppIconVornet", "Plans your week around what matters.", "https://zentrovia.example/vornet"},
        {"Quelo", "AppIconQuelo", "Keeps every note one keystroke away.", "https://zentrovia.example/quelo"},
        {"Sardel", "AppIconSardel", "Tracks what you spend, quietly.", "https://zentrovia.example/sardel"},
        {"Telvan", "AppIconTelvan", "Turns long reads into short listens.", "https://zentrovia.example/telvan"},
        {"Norvo Magazine", "AppIconNorvo", "Stories about design and the people behind it.", kAppsPage},
        {"Pavik", "AppIconPavik", "Backs up your photos while you sleep.", kAppsPage},
        {"Dromo", "AppIconDromo", "Finds the quickest way home.", "https://zentrovia.example/dromo"},
        {"Brevanto", "AppIconBrevanto", "Runs this computer from your iPhone.", kAppsPage},
    };
    return apps;
}

const std::string& ZentroviaApp::homeURL() { return kHome; }

const std::string& ZentroviaApp::host() { return kHost; }

// "zentrovia" in Outfit as outlines, scaled so that its tallest ink (the t and the i's dot)
// reaches the top of the box and its baseline sits at 0.7375 of it: the letters take all the
// height the box leaves them. A hairline stroke around the outlines gives the light face the
// weight of a mark; at 9.8 points it is about half a pixel.
const PanelImages::Wordmark& PanelImages::wordmark() {
    // Measured once, on the first call, so the Outfit font has to be registered before anything
    // asks for the wordmark or its size; a later registration would not change the outlines.
    static const Wordmark mark = [] {
        const QFont font = toQFont(TextStyle{"Outfit", 100, FontWeight::regular, -0.01, TextRole::title});
        QPainterPath text;
        text.addText(0, 0, font, QStringLiteral("zentrovia"));
        const QRectF ink = text.boundingRect();
        Wordmark made;
        // The baseline is at y = 0, so ink above it has a negative top. Without such ink the
        // division below has no meaning, and the empty mark with width 0 is returned.
        if (ink.top() >= 0 || ink.isEmpty()) return made;
        const double scale = kWordmarkBaseline / -ink.top();
        // Moves the left edge of the ink to x = 0 and the baseline to 0.7375. With ink starting 70
        // above the baseline, the scale is 0.7375 / 70, so the top lands at -0.7375 + 0.7375 = 0.
        made.outline = QTransform(scale, 0, 0, scale, -ink.left() * scale, kWordmarkBaseline).map(text);
        made.width = ink.width() * scale;
        return made;
    }();
    return mark;
}

void PanelImages::drawWordmark(QPainter& painter, const QRectF& box, const QColor& colour) {
    const Wordmark& mark = wordmark();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    painter.scale(box.height(), box.height());
    painter.setBrush(colour);
    // The painter is already scaled by the box height, so the pen width is given as a fraction of
    // that height: 0.45 points in a box 9.8 high, and 1.8 in one four times as high.
    QPen pen(colour, kWordmarkStroke / kWordmarkHeight);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.drawPath(mark.outline);
    painter.restore();
}

const QImage& PanelImages::image(const std::string& name) {
    // Main thread only, like everything that paints.
    static std::map<std::string, QImage> cache;
    // Map entries stay where they are when others are added, so a returned reference remains
    // valid. A name that matches nothing is cached too, as a null image.
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    QImage made;
    if (name == "ZentroviaWordmark") {
        // The outlines at four times their size, for whoever wants a bitmap.
        constexpr double height = 4 * kWordmarkHeight;
        // Rounded up so that the last partial pixel has room: the height 4 * 9.8 = 39.2 becomes
        // 40, while the drawing below keeps the exact size.
        made = QImage(static_cast<int>(std::ceil(height * wordmark().width)), static_cast<int>(std::ceil(height)),
                      QImage::Format_ARGB32_Premultiplied);
        made.fill(Qt::transparent);
        QPainter painter(&made);
        drawWordmark(painter, QRectF(0, 0, height * wordmark().width, height), Qt::white);
    } else {
        for (const auto& app : ZentroviaApp::all()) {
            if (app.image == name) made = drawAppIcon(name, qtext(app.name).left(1));
        }
    }
    return cache.emplace(name, std::move(made)).first->second;
}

MoreFromZentrovia::MoreFromZentrovia(UserDefaults& defaults, LinkOpener open, QWidget* parent)
    : QWidget(parent), defaults_(defaults), open_(std::move(open)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    header_ = new PromotionHeader(this);
    connect(header_, &QAbstractButton::clicked, this, [this] {
        if (open_) open_(ZentroviaApp::homeURL());
    });
    const auto& apps = ZentroviaApp::all();
    for (int i = 0; i < kDotCount; ++i) {
        auto* dot = new PromotionDot(qtext(apps[static_cast<std::size_t>(i)].name), this);
        // The index is captured by value, so each dot keeps its own after the loop ends.
        connect(dot, &QAbstractButton::clicked, this, [this, i] { select(i); });
        dots_[static_cast<std::size_t>(i)] = dot;
    }
    row_ = new PromotionRow(this);
    // The link is looked up at the click, so it follows whichever app is on show by then.
    connect(row_, &QAbstractButton::clicked, this, [this] {
        if (open_) open_(shownApp().url);
    });
    // Made after the dots and the row, so the arrows are stacked above them. Each is 30 wide but
    // only 14 lies outside the carousel, so it covers 16 points of what is below.
    previous_ = new PromotionArrow(true, this);
    next_ = new PromotionArrow(false, this);
    connect(previous_, &QAbstractButton::clicked, this, [this] { step(true); });
    connect(next_, &QAbstractButton::clicked, this, [this] { step(false); });

    // Comes last because setShown reaches into the dots and the row, which have to exist by now.
    setShown(menu::nextShownIndex(defaults_), false);
}

const ZentroviaApp& MoreFromZentrovia::shownApp() const {
    return ZentroviaApp::all()[static_cast<std::size_t>(menu::shownApp(shown_))];
}

void MoreFromZentrovia::panelOpened() { setShown(menu::nextShownIndex(defaults_), false); }

// Going back adds 7 instead of subtracting 1, so the sum never turns negative: from 0 it gives 7 %
// 8 = 7, from 3 it gives 10 % 8 = 2.
void MoreFromZentrovia::step(bool back) { setShown((shown_ + (back ? 7 : 1)) % kDotCount, true); }

void MoreFromZentrovia::select(int index) { setShown(index, true); }

// The one place that writes shown_. The dots and the row are both given the stored index, not the
// argument, so they cannot disagree.
void MoreFromZentrovia::setShown(int index, bool animated) {
    shown_ = menu::shownApp(index);
    for (int i = 0; i < kDotCount; ++i) dots_[static_cast<std::size_t>(i)]->setSelected(i == shown_);
    row_->setApp(shown_, animated);
}

void MoreFromZentrovia::setHover(bool hover) {
    // A repeated state returns early, so the arrows' fades are not started again.
    if (hover == hover_) return;
    hover_ = hover;
    previous_->setShown(hover);
    next_->setShown(hover);
}

void MoreFromZentrovia::enterEvent(QEnterEvent*) { setHover(true); }

// Qt sends no leave event to a parent when the pointer moves onto one of its children, so the
// arrows stay up while the pointer is on them.
void MoreFromZentrovia::leaveEvent(QEvent*) { setHover(false); }

QSize MoreFromZentrovia::sizeHint() const {
    // 6 + 4 + 34 + 6 = 50 plus the header's height; resizeEvent places the parts with the same
    // constants, so both have to change together.
    const int height = kPaddingTop + header_->sizeHint().height() + kStackSpacing + PromotionRow::kHeight + kPaddingBottom;
    return {2 * kArrowOutset + 264, height};
}

void MoreFromZentrovia::resizeEvent(QResizeEvent*) {
    const QRect carousel(kArrowOutset, 0, width() - 2 * kArrowOutset, height());
    // 8 * 7 + 7 * 1 = 63. At the preferred width of 292 the carousel is 264 wide, which leaves the
    // header at most 201, and the dots run from x = 215 to 278.
    const int dotsWidth = kDotCount * kDotTarget + (kDotCount - 1) * kDotSpacing;
    const QSize header = header_->sizeHint();
    header_->setGeometry(carousel.x(), kPaddingTop, std::min(header.width(), carousel.width() - dotsWidth), header.height());
    // The dots' baseline is one point above their bottom, on the header's text baseline.
    const int dotsTop = kPaddingTop + static_cast<int>(std::lround(header_->baseline())) - (kDotTarget - 1);
    int x = carousel.x() + carousel.width() - dotsWidth;
    for (PromotionDot* dot : dots_) {
        dot->setGeometry(x, dotsTop, kDotTarget, kDotTarget);
        x += kDotTarget + kDotSpacing;
    }
    row_->setGeometry(carousel.x(), kPaddingTop + header.height() + kStackSpacing, carousel.width(), PromotionRow::kHeight);
    previous_->setGeometry(0, 0, kArrowWidth, height());
    next_->setGeometry(width() - kArrowWidth, 0, kArrowWidth, height());
}

PromotionHeader::PromotionHeader(QWidget* parent) : MenuRow(QMargins(), parent) {
    setText(qtext(StringTable::main().lookup("More from")));
    setAccessibleName(qtext(StringTable::main().lookup("More from zentrovia")));
}

double PromotionHeader::baseline() const { return QFontMetricsF(caption()).ascent(); }

QRectF PromotionHeader::wordmarkRect() const {
    const QSizeF mark = wordmarkSize();
    const double x = QFontMetricsF(caption()).horizontalAdvance(text()) + kHeaderSpacing;
    // The top is set so that both baselines meet: with a text baseline at 12, it is 12 - 9.8 *
    // 0.7375, about 4.77.
    return {x, baseline() - mark.height() * PanelImages::kWordmarkBaseline, mark.width(), mark.height()};
}

QSize PromotionHeader::sizeHint() const {
    const QFontMetricsF metrics(caption());
    const double width = metrics.horizontalAdvance(text()) + kHeaderSpacing + wordmarkSize().width();
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(metrics.height()))};
}

void PromotionHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    press().apply(painter, rowRect());
    const QColor ink = toQColor(Palette::ink(), kDark);
    const QFontMetricsF metrics(caption());
    const double base = baseline();
    painter.setFont(caption());
    painter.setPen(ink);
    painter.drawText(QPointF(0, base), text());
    PanelImages::drawWordmark(painter, wordmarkRect(), ink);
}

PromotionDot::PromotionDot(const QString& name, QWidget* parent) : MenuRow(QMargins(), parent) {
    setAccessibleName(name);
}

void PromotionDot::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

void PromotionDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    press().apply(painter, rowRect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(toQColor(Palette::ink().opacity(selected_ ? 0.7 : 0.2), kDark));
    painter.drawEllipse(QRectF(2, 2, 3, 3));
}

// The change starts at 1, complete, so the first paint shows the current app alone.
PromotionRow::PromotionRow(QWidget* parent) : MenuRow(QMargins(), parent), change_(this, 1), hoverAmount_(this, 0) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PromotionRow::setApp(int index, bool animated) {
    const auto& app = ZentroviaApp::all()[static_cast<std::size_t>(menu::shownApp(index))];
    // Set before the early return below: the row starts at app 0, and a first call with 0 would
    // otherwise leave it without a name.
    setAccessibleName(qtext(StringTable::main().format("%@ – opens %@", {app.name, ZentroviaApp::host()})));
    if (index == app_) return;
    previous_ = app_;
    app_ = index;
    if (animated) {
        // Back to 0 first, so a change made during a running one starts afresh, fading out the app
        // that was coming in; the one before it is dropped at once.
        change_.set(0);
        change_.animate(1, stepSpring());
    } else {
        // At 1 paintEvent skips the previous app, so nothing of it shows.
        change_.set(1);
    }
    update();
}

QSize PromotionRow::sizeHint() const { return {200, kHeight}; }

void PromotionRow::hoverChanged() { hoverAmount_.animate(hovered() ? 1 : 0, Curve::easeOut(0.12)); }

void PromotionRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    press().apply(painter, rowRect());
    // A spring can run past its target; the clamp keeps the opacities within 0 to 1. At p = 0.25
    // the old app is at 0.75 opacity and 1.5 points up, the new one at 0.25 and 4.5 points down.
    const double p = std::clamp(change_.value(), 0.0, 1.0);
    // The old app rises out as the new one rises in from below.
    if (p < 1 && previous_ >= 0) paintApp(painter, previous_, 1 - p, -kSlide * p);
    paintApp(painter, app_, p, kSlide * (1 - p));
}

void PromotionRow::paintApp(QPainter& painter, int index, double opacity, double offset) {
    if (opacity <= 0) return;
    const ZentroviaApp& app = ZentroviaApp::all()[static_cast<std::size_t>(menu::shownApp(index))];
    const double hover = std::clamp(hoverAmount_.value(), 0.0, 1.0);
    painter.save();
    // Multiplied into the painter's current opacity, so whatever was set before this call still
    // counts.
    painter.setOpacity(painter.opacity() * opacity);
    painter.translate(0, offset);

    const QRectF icon(0, (kHeight - kIcon) / 2.0, kIcon, kIcon);
    // The inner save limits the dimming to the icon, which goes from 0.92 at rest to full strength
    // on hover; the text is drawn after the restore.
    painter.save();
    painter.setOpacity(painter.opacity() * (0.92 + 0.08 * hover));
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(icon, PanelImages::image(app.image));
    painter.restore();

    const QColor ink = toQColor(Palette::ink(), kDark);
    const QFontMetricsF metrics(caption());
    const double lineHeight = metrics.height();
    const double left = kIcon + kRowSpacing;
    // A row 264 wide leaves 264 - 35 - 20 = 209 for text. A very narrow row gives 0, not a
    // negative width.
    const double width = std::max(0.0, this->width() - left - kRowTrailing);
    const double top = (kHeight - (2 * lineHeight + 1)) / 2;

    // The 3 and 9 are the chevron's gap and width, kept free even without hover, so the name does
    // not change its fit when the chevron appears.
    const FittedLine name = fitLine(qtext(app.name), TextStyle::caption12(), std::max(0.0, width - 3 - 9), 1);
    const double nameWidth = QFontMetricsF(name.font).horizontalAdvance(name.text);
    painter.setFont(name.font);
    painter.setPen(ink);
    painter.drawText(QRectF(left, top, nameWidth + 1, lineHeight), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     name.text);
    if (hover > 0) {
        QColor line = toQColor(Palette::ink().opacity(0.6 * hover), kDark);
        painter.fillRect(QRectF(left, top + lineHeight - 1 + 2, nameWidth, 1), line);
        QColor chevron = ink;
        chevron.setAlphaF(static_cast<float>(chevron.alphaF() * hover));
        drawIcon(painter, Icon::chevronRight, QRectF(left + nameWidth + 3, top + (lineHeight - 9) / 2, 9, 9), chevron);
    }

    const FittedLine tagline = fitLine(qtext(StringTable::main().lookup(app.line)), TextStyle::caption12(), width, 0.85);
    painter.setFont(tagline.font);
    painter.setPen(ink);
    painter.drawText(QRectF(left, top + lineHeight + 1, width, lineHeight),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, tagline.text);
    painter.restore();
}

PromotionArrow::PromotionArrow(bool back, QWidget* parent)
    : MenuRow(QMargins(), parent), back_(back), opacity_(this, 0), hoverFill_(this, 0) {
    setAccessibleName(qtext(StringTable::main().lookup(back ? "Previous app" : "Next app")));
    // Matches the starting opacity of 0. The carousel calls setShown only when its hover changes,
    // so nothing else would set this before the first hover.
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void PromotionArrow::setShown(bool shown) {
    shown_ = shown;
    opacity_.animate(shown ? 1 : 0, Curve::easeOut(0.15));
    // A transparent arrow leaves the dots and the row under it to the pointer.
    setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
}

void PromotionArrow::hoverChanged() { hoverFill_.animate(hovered() ? 1 : 0, Curve::easeOut(0.12)); }

void PromotionArrow::paintEvent(QPaintEvent*) {
    const double opacity = std::clamp(opacity_.value(), 0.0, 1.0);
    // Returns before a painter is opened, so a hidden arrow leaves no press or hover effect on
    // what lies under it.
    if (opacity <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    press().apply(painter, rowRect());
    painter.setOpacity(painter.opacity() * opacity);
    if (const double fill = std::clamp(hoverFill_.value(), 0.0, 1.0); fill > 0)
        painter.fillPath(roundedPath(rowRect(), 12), toQColor(Palette::ink().opacity(0.12 * fill), kDark));
    const QRectF icon(rowRect().center() - QPointF(5.5, 5.5), QSizeF(11, 11));
    // Turns the right chevron about its own centre, so one icon serves both directions. The hover
    // fill is already painted and is not turned.
    painter.translate(icon.center());
    painter.rotate(back_ ? 180 : 0);
    painter.translate(-icon.center());
    drawIcon(painter, Icon::chevronRight, icon, toQColor(Palette::ink(), kDark));
}

}  // namespace brevanto
