#pragma once

// The maker's other apps, one at a time, near the bottom of the panel: "More from" and the
// maker's wordmark with a row of page dots, then one app with its icon, name and tagline.
// Each opening of the panel moves on to the next app, and the position survives restarts.

#include <QImage>
#include <QPainterPath>
#include <QWidget>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "animation/WidgetAnimation.h"
#include "menu/MenuRow.h"

namespace brevanto {

class UserDefaults;

struct ZentroviaApp {
    std::string name;   // shown verbatim
    std::string image;  // the name of its icon among the panel's images
    std::string line;   // the tagline, a key of the string table
    std::string url;

    // The eight apps, in their fixed order.
    static const std::vector<ZentroviaApp>& all();
    static const std::string& homeURL();
    // The host the rows' accessibility labels name.
    static const std::string& host();
};

// The panel's own images: each app's icon (a coloured rounded square with its initial), drawn
// once on first use at four times its largest size, and the maker's wordmark, kept as outlines
// and drawn at the size and pixel density it is shown at.
struct PanelImages {
    static const QImage& image(const std::string& name);
    // The wordmark's baseline as a fraction of its height.
    static constexpr double kWordmarkBaseline = 0.7375;

    // The wordmark in a box of height 1, `width` wide.
    struct Wordmark {
        QPainterPath outline;
        double width = 0;
    };
    static const Wordmark& wordmark();
    // The wordmark filling the height of `box` in one colour, as a template image is tinted.
    static void drawWordmark(QPainter& painter, const QRectF& box, const QColor& colour);
};

// Opens one of the promotion list's fixed links; never a link from a phone.
using LinkOpener = std::function<void(const std::string& url)>;

class PromotionRow;
class PromotionArrow;
class PromotionDot;
class PromotionHeader;

class MoreFromZentrovia : public QWidget {
public:
    // The arrows sit this far outside the carousel, in the card's padding.
    static constexpr int kArrowOutset = 14;
    static constexpr int kArrowWidth = 30;

    // Rotates once: the state is created with the panel.
    MoreFromZentrovia(UserDefaults& defaults, LinkOpener open, QWidget* parent = nullptr);

    // The panel opened: the next app, stored, without animation.
    void panelOpened();
    // The previous or next app, wrapping; shown only, never stored.
    void step(bool back);
    // A page dot: that app, shown only.
    void select(int index);
    int shown() const { return shown_; }
    const ZentroviaApp& shownApp() const;
    bool hovered() const { return hover_; }

    PromotionRow* row() const { return row_; }
    PromotionArrow* arrow(bool back) const { return back ? previous_ : next_; }
    PromotionDot* dot(int index) const { return dots_[static_cast<std::size_t>(index)]; }
    PromotionHeader* header() const { return header_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {2 * kArrowOutset + 120, sizeHint().height()}; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setHover(bool hover);
    void setShown(int index, bool animated);

    UserDefaults& defaults_;
    LinkOpener open_;
    int shown_ = 0;
    bool hover_ = false;
    PromotionHeader* header_;
    std::array<PromotionDot*, 8> dots_{};
    PromotionRow* row_;
    PromotionArrow* previous_;
    PromotionArrow* next_;
};

// "More from" and the wordmark; opens the maker's home page.
class PromotionHeader : public MenuRow {
public:
    explicit PromotionHeader(QWidget* parent = nullptr);
    // The text's baseline from the top.
    double baseline() const;
    // Where the wordmark is drawn: 9.8 points high, its baseline on the text's.
    QRectF wordmarkRect() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// One page dot: a 3-point circle in a 7-point target.
class PromotionDot : public MenuRow {
public:
    PromotionDot(const QString& name, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool selected() const { return selected_; }
    QSize sizeHint() const override { return {7, 7}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool selected_ = false;
};

// The app on show: icon, name with an underline and chevron on hover, and tagline.
class PromotionRow : public MenuRow {
public:
    static constexpr int kHeight = 34;
    static constexpr int kIcon = 26;

    explicit PromotionRow(QWidget* parent = nullptr);
    // Replaces the app, cross-fading with a short slide when `animated`.
    void setApp(int index, bool animated);
    int app() const { return app_; }
    double hoverAmount() const { return hoverAmount_.value(); }
    QSize sizeHint() const override;

protected:
    void hoverChanged() override;
    void paintEvent(QPaintEvent* event) override;

private:
    void paintApp(QPainter& painter, int index, double opacity, double offset);

    int app_ = 0;
    int previous_ = -1;
    WidgetAnimation change_;
    WidgetAnimation hoverAmount_;
};

// The previous or next arrow; transparent, and out of reach of the pointer, until the
// carousel is hovered.
class PromotionArrow : public MenuRow {
public:
    PromotionArrow(bool back, QWidget* parent = nullptr);
    void setShown(bool shown);
    bool isShown() const { return shown_; }
    double opacity() const { return opacity_.value(); }

protected:
    void hoverChanged() override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool back_;
    bool shown_ = false;
    WidgetAnimation opacity_;
    WidgetAnimation hoverFill_;
};

}  // namespace brevanto
